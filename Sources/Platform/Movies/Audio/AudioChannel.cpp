// The audio channel: construction, the registry observer, listeners and path figures.
// The property table and property access are in AudioChannelProperties.cpp, the devices
// (choosing, opening, their events) in AudioChannelDevices.cpp, the audio path and the run
// hooks in AudioChannelPath.cpp, settings bytes in AudioChannelSettings.cpp.
#include "AudioChannel.h"

#include <algorithm>
#include <cfloat>

#include "AudioChannelState.h"

using kvdev::AudioDeviceEvent;
using kvdev::AudioDeviceRegistry;

namespace {
// No lock guards these, so setting them and making a channel belong on one thread.
std::string gDefaultRecordUid;
std::string gDefaultPreviewUid;
} // namespace

// ---- the registry observer gate: lets the channel go away while a backend thread may be
// about to call it ----
struct AudioChannel::Gate {
  // Held for the whole of an event's delivery; recursive, so the delivering thread may enter
  // again.
  std::recursive_mutex lock;
  AudioChannel* channel = nullptr;
};

// Gains start at 1, which changes nothing. Levels are in decibels, where 0 would read as loud, so
// they start at the lowest float instead.
AudioChannel::Shared::Shared()
{
  for (auto& g : chanGain)
    g.store(1.f);
  for (auto& g : devChanGain)
    g.store(1.f);
  for (auto& l : averagePower)
    l.store(-FLT_MAX);
  for (auto& l : peakHold)
    l.store(-FLT_MAX);
}

void setAudioChannelDefaultDevices(const std::string& recordUid, const std::string& previewUid)
{
  gDefaultRecordUid = recordUid;
  gDefaultPreviewUid = previewUid;
}

// A default set by hand wins over the registry's. Only a missing record device fails; an empty
// preview uid is passed on. `status` is left untouched on success.
std::unique_ptr<SGChannelImpl> AudioChannel::make(SeqGrabComponent grabber, OSErr* status)
{
  auto& reg = AudioDeviceRegistry::instance();
  std::string rec = gDefaultRecordUid.empty() ? reg.defaultRecordDevice() : gDefaultRecordUid;
  std::string prev = gDefaultPreviewUid.empty() ? reg.defaultPreviewDevice() : gDefaultPreviewUid;
  if (rec.empty()) {
    if (status)
      *status = OSErr(noDeviceForChannel);
    return nullptr;
  }
  return std::make_unique<AudioChannel>(grabber, rec, prev);
}

void registerAudioChannelType()
{
  registerChannelType(SGAudioMediaType, [](SeqGrabComponent g, OSErr* status) {
    return AudioChannel::make(g, status);
  });
}

AudioChannel::AudioChannel(SeqGrabComponent grabber, const std::string& recordUid,
                           const std::string& previewUid)
    : SGChannelImpl(grabber), mState(std::make_unique<State>()), mShared(std::make_unique<Shared>())
{
  {
    // Fetched before mLock is taken, so the registry is not called under it.
    const auto all = AudioDeviceRegistry::instance().devices();
    std::lock_guard lock(mLock);
    mState->recUid = recordUid;
    mState->prevUid = previewUid;
    refreshDevices(all, true, true);
    // The map starts as identity with unity gains: two device channels give map {0, 1} and gains
    // {1, 1}.
    const uint32_t n = deviceChannels(mState->recFormat);
    for (uint32_t i = 0; i < n; ++i)
      mState->map.push_back(int32_t(i));
    mState->recLayout = layoutFromLabels(mState->recInfo.recordChannelLabels, mState->map);
    mState->chanGain.assign(mState->map.size(), 1.f);
    mState->outFormat =
        defaultOutputFormat(mState->recFormat.mSampleRate ? mState->recFormat.mSampleRate : 48000,
                            n);
  }
  openDevices();
  std::shared_ptr<kvdev::AudioDevice> rec;
  {
    // The reference is copied under the lock and the device asked after it is released.
    std::lock_guard lock(mLock);
    rec = mState->recDevice;
  }
  const bool through = rec && rec->playthrough();
  {
    std::lock_guard lock(mLock);
    mState->playthrough = through && mState->recInfo.hardwarePlaythrough;
  }
  mGate = std::make_shared<Gate>();
  mGate->channel = this;
  std::weak_ptr<Gate> gate = mGate;
  // Registered last, when the channel is set up. The weak pointer lets a call that comes after the
  // channel has gone find no gate and return.
  mObserverId = AudioDeviceRegistry::instance().addObserver(
      [gate](const std::string& uid, AudioDeviceEvent event) {
        auto g = gate.lock();
        if (!g)
          return;
        std::lock_guard lock(g->lock);
        if (g->channel)
          g->channel->onDeviceEvent(uid, int(event));
      });
}

// The order matters: the observer is removed, then taking the gate's lock waits out an event still
// being delivered on another thread, and the null pointer turns later ones away. Only then is a
// run still in progress stopped.
AudioChannel::~AudioChannel()
{
  AudioDeviceRegistry::instance().removeObserver(mObserverId);
  {
    std::lock_guard lock(mGate->lock);
    mGate->channel = nullptr;
  }
  if (mRt) {
    SGRunContext none;
    stopRun(none);
  }
}

// The record rate with its fraction cut off, 44100.5 giving 44100; a rate below 1 gives 48000.
TimeScale AudioChannel::timeScale() const
{
  std::lock_guard lock(mLock);
  const double r = mState->recFormat.mSampleRate;
  return r >= 1 ? TimeScale(r) : 48000;
}

uint64_t AudioChannel::previewUnderruns() const
{
  // This reference keeps the device alive through the call below, even if the channel switches
  // devices meanwhile.
  std::shared_ptr<kvdev::AudioDevice> device;
  {
    std::lock_guard lock(mLock);
    device = mState->prevDevice;
  }
  return device ? device->previewUnderruns() : 0;
}

// Each figure is loaded by itself, so a buffer processed meanwhile may show in some and not in
// others.
AudioChannel::PathStats AudioChannel::pathStats() const
{
  PathStats s;
  s.buffers = mShared->buffers.load();
  s.frames = mShared->frames.load();
  s.pathNs = mShared->pathNs.load();
  s.maxPathNs = mShared->maxPathNs.load();
  s.recordOverruns = mShared->overruns.load();
  s.callbackErrors = mShared->callbackErrors.load();
  return s;
}
