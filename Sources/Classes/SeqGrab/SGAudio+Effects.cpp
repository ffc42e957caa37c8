// The audio track's effects chain: insertion and removal on the main thread, and the
// channel audio callback on the audio thread, where the chain is configured when flagged
// and rendered in place.
//
// Real-time rule for this file: functions marked "real-time" run on the channel's audio
// thread; they allocate nothing, take no lock, and never wait. What a unit needs for the
// callback's format is set aside on the main thread (prepareFXFormat) before any audio
// runs; units dropped on the audio thread are closed on the main thread later.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "AppKit/Alerts.h"
#include "AppKit/RunLoop.h"
#include "Base/ByteStream.h"
#include "Base/Clock.h"
#include "Base/ErrorLog.h"
#include "SGAudio.h"
#include "Base/ThreadCheck.h"

namespace {
constexpr uint32_t kFXMagic = fourcc("kvfx");
constexpr uint16_t kFXVersion = 1;
constexpr uint32_t kFXMaxParameters = 1024;
constexpr size_t kFXMaxName = 255;
// The input of a pass kept for putting back, up to this many frames of the widest format.
constexpr size_t kFXDryFrames = 8192;
// A unit whose score of overruns reaches this is turned off: a dozen renders over budget
// in a row, or one in three for long; a busy machine's odd late render never gets there.
constexpr uint16_t kFXOverrunLimit = 24;
// Stops a unit that does not return: the audio thread leaves it for its render pass.
constexpr int kFXEscapeSignal = SIGUSR2;

// audio thread: where the unit rendering now returns to when it is stopped, and the track
// whose pass it is.
thread_local sigjmp_buf* tEscape = nullptr;
thread_local SGAudio* tPassTrack = nullptr;
// A device's thread may block every signal (libpulse's main loop does): the escape signal
// is let through, once per thread.
thread_local bool tEscapeAllowed = false;

uint64_t runningMark(int64_t nowNs, uint32_t index)
{
  return (uint64_t(nowNs / 1000000) << 8) | (index + 1);
}

// The tracks with units, looked at four times a second by a thread of their own: the main
// thread may itself be waiting on the held audio thread (stopping its device).
struct FXWatch {
  std::mutex lock;
  std::condition_variable wake;
  std::vector<SGAudio*> tracks;
  bool started = false;
};
FXWatch& fxWatch()
{
  static FXWatch* w = new FXWatch; // never destroyed: its thread runs to the end
  return *w;
}

// A unit stopped inside its render may be in any state, its plugin's memory with it: it is
// never called again, not even to close it. It is kept here for the life of the process,
// held on purpose rather than lost (a leak check sees it held). Main thread.
void keepStoppedFXUnit(AudioUnit unit)
{
  static auto* kept = new std::vector<AudioUnit>; // never destroyed, as its units
  kept->push_back(unit);
}
} // namespace

void SGAudio::watchFX(bool on)
{
  FXWatch& w = fxWatch();
  std::lock_guard g(w.lock);
  auto it = std::find(w.tracks.begin(), w.tracks.end(), this);
  if (!on) {
    if (it != w.tracks.end())
      w.tracks.erase(it);
    return;
  }
  if (it == w.tracks.end())
    w.tracks.push_back(this);
  if (!w.started) {
    w.started = true;
    std::thread([&w] {
      std::unique_lock l(w.lock);
      for (;;) {
        w.wake.wait_for(l, std::chrono::milliseconds(250));
        for (SGAudio* t : w.tracks)
          t->stopStuckFXUnit();
      }
    }).detach();
  }
}

// The watch thread, under its lock: a render held in one unit is made to leave it.
void SGAudio::stopStuckFXUnit()
{
  // The signal goes only while that same unit still runs since the same moment.
  const uint64_t running = mFXRunning.load();
  if (!running)
    return;
  const int64_t sinceMs = int64_t(running >> 8);
  const uint32_t index = uint32_t(running & 0xff) - 1;
  if (steadyNowNs() / 1000000 - sinceMs < kFXStuckMs || index >= kMaxFXUnits ||
      mFXEscape.load() == running)
    return;
  mFXSlots[index].fault.store(uint8_t(FXFault::Stuck));
  mFXEscape.store(running);
  pthread_kill(mFXThread.load(), kFXEscapeSignal);
}

// ---- main thread ----

AudioUnit SGAudio::insertAUFXUnit(const ComponentDescription* description)
{
  if (!description || mFXUnitsCount >= kMaxFXUnits ||
      description->componentType != kAudioUnitType_Effect)
    return nullptr;
  closeDroppedFXUnits();
  Component c = FindNextComponent(nullptr, description);
  if (!c)
    return nullptr;
  AudioUnit unit = nullptr;
  if (OpenComponent(c, &unit) != 0 || !unit)
    return nullptr;
  installMixCallback(true);
  static std::once_flag handler;
  std::call_once(handler, [] {
    struct sigaction sa {};
    sa.sa_handler = &SGAudio::escapeSignal;
    sa.sa_flags = SA_RESTART; // a signal that finds the unit gone interrupts nothing
    sigemptyset(&sa.sa_mask);
    sigaction(kFXEscapeSignal, &sa, nullptr);
  });
  if (mFXDry.empty())
    mFXDry.assign(kFXDryFrames * kAudioUnitMaxChannels, 0.f);
  watchFX(true);
  if (!mFXWatch) {
    std::weak_ptr<SGChan> self = weak_from_this();
    mFXWatch =
        appkit::Timer::scheduled(0.25, true, appkit::kCommonRunLoopModes, [self](appkit::Timer&) {
          if (auto t = self.lock())
            static_cast<SGAudio*>(t.get())->checkFXFaults();
        });
  }
  mFXSlots[mFXUnitsCount].fault.store(0);
  mFXSlots[mFXUnitsCount].told.store(false);
  mFXSlots[mFXUnitsCount].overruns = 0;
  mFXUnits[mFXUnitsCount++] = unit;
  // Resources for the callback's present format, so that configuring in the callback
  // makes nothing. A unit that cannot take the format is dropped there.
  if (mFXFormat.mSampleRate == 0)
    prepareFXFormat();
  else
    AudioUnitReserveFormat(unit, mFXFormat);
  mDoInitFXUnits.store(true);
  return unit;
}

bool SGAudio::removeAUFXUnit(AudioUnit unit)
{
  for (uint32_t i = 0; i < mFXUnitsCount; ++i)
    if (mFXUnits[i] == unit)
      return removeFXUnitAt(i, false);
  return false;
}

// On the main thread the unit is closed at once and the last removal takes the callback
// away. On the audio thread (the configuration pass) closing and setting "_mxc" would free
// memory and take the channel's lock, so the unit waits in the dropped list and the
// callback stays, passing the audio unchanged while the chain is empty.
bool SGAudio::removeFXUnitAt(uint32_t index, bool fromAudioThread)
{
  AudioUnit unit = mFXUnits[index];
  const bool stuck = fxFault(index) == FXFault::Stuck;
  for (uint32_t j = index; j + 1 < mFXUnitsCount; ++j) {
    mFXUnits[j] = mFXUnits[j + 1];
    mFXSlots[j].fault.store(mFXSlots[j + 1].fault.load());
    mFXSlots[j].told.store(mFXSlots[j + 1].told.load());
    mFXSlots[j].overruns = mFXSlots[j + 1].overruns;
  }
  mFXUnits[--mFXUnitsCount] = nullptr;
  mFXSlots[mFXUnitsCount].fault.store(0);
  mFXSlots[mFXUnitsCount].told.store(false);
  mFXSlots[mFXUnitsCount].overruns = 0;
  if (fromAudioThread) {
    if (mDroppedFXCount < kMaxFXUnits)
      mDroppedFX[mDroppedFXCount++] = unit;
    return true;
  }
  if (stuck)
    keepStoppedFXUnit(unit);
  else
    CloseComponent(unit);
  closeDroppedFXUnits();
  if (mFXUnitsCount == 0)
    installMixCallback(false);
  return true;
}

void SGAudio::closeDroppedFXUnits()
{
  for (uint32_t i = 0; i < mDroppedFXCount; ++i) {
    CloseComponent(mDroppedFX[i]);
    mDroppedFX[i] = nullptr;
  }
  mDroppedFXCount = 0;
  if (mFXUnitsCount == 0)
    installMixCallback(false);
}

void SGAudio::installMixCallback(bool on)
{
  if (!mChan)
    return;
  SGAudioCallbackStruct cb;
  if (on) {
    cb.inputProc = &SGAudio::channelAudioCallback;
    cb.inputProcRefCon = this;
  }
  setProperty(AUDO, fourcc("_mxc"), sizeof cb, &cb);
}

void SGAudio::prepareFXFormat()
{
  AudioStreamBasicDescription f;
  if (!mChan || getProperty(AUDO, fourcc("_mcf"), sizeof f, &f, nullptr) != 0)
    return;
  mFXFormat = f;
  for (uint32_t i = 0; i < mFXUnitsCount; ++i)
    if (fxFault(i) != FXFault::Stuck) // never called again
      AudioUnitReserveFormat(mFXUnits[i], f);
}

void SGAudio::closeFXUnits()
{
  if (mFXUnitsCount || mDroppedFXCount)
    installMixCallback(false);
  while (mFXUnitsCount) {
    if (fxFault(mFXUnitsCount - 1) == FXFault::Stuck)
      keepStoppedFXUnit(mFXUnits[mFXUnitsCount - 1]);
    else
      CloseComponent(mFXUnits[mFXUnitsCount - 1]);
    mFXSlots[mFXUnitsCount - 1].fault.store(0);
    mFXSlots[mFXUnitsCount - 1].told.store(false);
    mFXUnits[--mFXUnitsCount] = nullptr;
  }
  closeDroppedFXUnits();
  watchFX(false);
  if (mFXWatch) {
    mFXWatch->invalidate();
    mFXWatch.reset();
  }
}

// ---- units turned off ----

std::string SGAudio::fxFaultSentence(uint32_t index) const
{
  const std::string name = "The effect \u201c" + mFXUnits[index]->name() + "\u201d";
  switch (fxFault(index)) {
  case FXFault::NotFinite:
    return name + " gave sound that is not a number, so it was turned off. The track goes on "
                  "without it.";
  case FXFault::Overruns:
    return name + " could not keep up with the sound (it took longer than the sound it was "
                  "given, again and again), so it was turned off. The track goes on without it.";
  case FXFault::Stuck:
    return name + " stopped responding, so it was stopped and turned off. The track goes on "
                  "without it; remove it, and quit Kestrova before using it again.";
  case FXFault::None: break;
  }
  return {};
}

std::vector<std::string> SGAudio::fxBypassSentences() const
{
  std::vector<std::string> out;
  for (uint32_t i = 0; i < mFXUnitsCount; ++i)
    if (fxFault(i) != FXFault::None)
      out.push_back(fxFaultSentence(i));
  return out;
}

void SGAudio::checkFXFaults()
{
  if (const OSStatus err = mRenderFailure.exchange(0, std::memory_order_relaxed))
    KV_LOG_ERR("-[SGAudio sgAudioCallbackRender:timestamp:numPackets:buffer:packetDescs:]", err);
  for (uint32_t i = 0; i < mFXUnitsCount; ++i) {
    if (fxFault(i) == FXFault::None || mFXSlots[i].told.exchange(true))
      continue;
    if (fxFault(i) == FXFault::Stuck)
      sysLog("The effect \"%s\" did not return from its render for %lld ms; it was stopped",
             mFXUnits[i]->name().c_str(), static_cast<long long>(kFXStuckMs));
    appkit::runAlertPanel("Kestrova", fxFaultSentence(i));
    if (i >= mFXUnitsCount)
      break; // the chain changed while the alert was up
  }
}

// The audio thread, on the escape signal: leaves the unit it is held in when that is the
// one the main thread stopped.
void SGAudio::escapeSignal(int)
{
  SGAudio* track = tPassTrack;
  if (!track || !tEscape)
    return;
  const uint64_t wanted = track->mFXEscape.load();
  if (wanted != 0 && wanted == track->mFXRunning.load())
    siglongjmp(*tEscape, 1);
}

// ---- the stored form ----
// "kvfx", version u16, unit count u8, then per unit: subtype u32, manufacturer u32, name
// (string, for the log line when it is gone), parameter count u32, values f32.

std::vector<uint8_t> SGAudio::fxSettings() const
{
  ByteWriter w;
  w.u32(kFXMagic);
  w.u16(kFXVersion);
  w.u8(uint8_t(mFXUnitsCount));
  for (uint32_t i = 0; i < mFXUnitsCount; ++i) {
    AudioUnit u = mFXUnits[i];
    Component c = nullptr;
    ComponentDescription want{kAudioUnitType_Effect, u->componentSubType(), 0, 0, 0};
    ComponentDescription have;
    while ((c = FindNextComponent(c, &want)))
      if (GetComponentInfo(c, &have, nullptr, nullptr, nullptr) == 0)
        break;
    w.u32(u->componentSubType());
    w.u32(c ? have.componentManufacturer : 0);
    w.string(u->name().substr(0, kFXMaxName));
    const auto& params = u->parameters();
    w.u32(uint32_t(params.size()));
    for (uint32_t p = 0; p < params.size(); ++p) {
      float v = 0;
      AudioUnitGetParameter(u, p, kAudioUnitScope_Global, 0, &v);
      w.f32(v);
    }
  }
  return w.take();
}

OSStatus SGAudio::setFXSettings(std::span<const uint8_t> bytes)
{
  struct Stored {
    OSType subType, manufacturer;
    std::string name;
    std::vector<float> values;
  };
  ByteReader r(bytes);
  if (r.u32() != kFXMagic || !r.ok())
    return badSettingsData;
  const uint16_t version = r.u16();
  if (!r.ok())
    return badSettingsData;
  if (version > kFXVersion)
    return settingsVersionTooNew;
  const uint8_t count = r.u8();
  if (!r.ok() || count > kMaxFXUnits)
    return badSettingsData;
  std::vector<Stored> units(count);
  for (auto& s : units) {
    s.subType = r.u32();
    s.manufacturer = r.u32();
    s.name = r.string(kFXMaxName);
    const uint32_t n = r.u32();
    if (!r.ok() || n > kFXMaxParameters || size_t(n) * 4 > r.remaining())
      return badSettingsData;
    s.values.resize(n);
    for (auto& v : s.values)
      v = r.f32();
  }
  if (!r.atEnd())
    return badSettingsData;

  closeFXUnits();
  for (auto& s : units) {
    ComponentDescription d{kAudioUnitType_Effect, s.subType, s.manufacturer, 0, 0};
    if (!FindNextComponent(nullptr, &d))
      d.componentManufacturer = 0; // the same effect from elsewhere will do
    AudioUnit u = FindNextComponent(nullptr, &d) ? insertAUFXUnit(&d) : nullptr;
    if (!u) {
      const std::string code = fourccString(s.subType);
      sysLog("The effect \"%s\" (%.4s) of a stored setup is not installed; it is left out",
             s.name.c_str(), code.c_str());
      continue;
    }
    for (uint32_t p = 0; p < s.values.size() && p < u->parameters().size(); ++p)
      if (std::isfinite(s.values[p]))
        AudioUnitSetParameter(u, p, kAudioUnitScope_Global, 0, s.values[p], 0);
  }
  return noErr;
}

// ---- audio thread ----

OSStatus SGAudio::channelAudioCallback(SGChannelImpl*, void* refCon, uint32_t* flags,
                                       const AudioTimeStamp* timeStamp, uint32_t* numPackets,
                                       AudioBufferList* buffer, const void* packetDescs)
{
  return static_cast<SGAudio*>(refCon)->sgAudioCallbackRender(flags, timeStamp, numPackets, buffer,
                                                              packetDescs);
}

OSStatus SGAudio::unitInputCallback(void* refCon, AudioUnitRenderActionFlags* flags,
                                    const AudioTimeStamp* timeStamp, uint32_t bus,
                                    uint32_t numFrames, AudioBufferList* buffer)
{
  return static_cast<SGAudio*>(refCon)->fxUnitRender(flags, timeStamp, bus, numFrames, buffer);
}

// real-time
OSStatus SGAudio::sgAudioCallbackRender(uint32_t*, const AudioTimeStamp* timeStamp,
                                        uint32_t* numPackets, AudioBufferList* buffer, const void*)
{
  KV_REALTIME_SCOPE("effects chain");
  const uint32_t packets = numPackets ? *numPackets : 0;
  // Taken before the pass, so that a change flagged during it is configured next time.
  if (mDoInitFXUnits.exchange(false)) {
    const AudioStreamBasicDescription& f = mFXFormat;
    for (uint32_t i = 0; i < mFXUnitsCount;) {
      if (fxFault(i) == FXFault::Stuck) { // never called again
        ++i;
        continue;
      }
      AudioUnit u = mFXUnits[i];
      const uint32_t maxFrames = packets + 512;
      const AURenderCallbackStruct input{&SGAudio::unitInputCallback, this};
      OSStatus err = AudioUnitUninitialize(u);
      if (!err)
        err = AudioUnitSetProperty(u, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0, &f,
                                   sizeof f);
      if (!err)
        err = AudioUnitSetProperty(u, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 0,
                                   &f, sizeof f);
      if (!err)
        err = AudioUnitSetProperty(u, kAudioUnitProperty_MaximumFramesPerSlice,
                                   kAudioUnitScope_Global, 0, &maxFrames, 4);
      uint32_t size = 0;
      bool writable = false;
      if (!err && AudioUnitGetPropertyInfo(u, kAudioUnitProperty_InPlaceProcessing,
                                           kAudioUnitScope_Global, 0, &size, &writable) == 0) {
        uint32_t inPlace = 0, got = sizeof inPlace;
        err = AudioUnitGetProperty(u, kAudioUnitProperty_InPlaceProcessing, kAudioUnitScope_Global,
                                   0, &inPlace, &got);
        if (!err && writable) {
          inPlace = 1;
          err = AudioUnitSetProperty(u, kAudioUnitProperty_InPlaceProcessing,
                                     kAudioUnitScope_Global, 0, &inPlace, sizeof inPlace);
        }
      }
      if (!err)
        err = AudioUnitSetProperty(u, kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Global,
                                   0, &input, sizeof input);
      if (!err)
        err = AudioUnitInitialize(u);
      if (err) {
        // Dropped, and the pass starts over: the units before it keep their configuration
        // and the one that moved into its place is configured too.
        removeFXUnitAt(i, true);
        i = 0;
        continue;
      }
      ++i;
    }
  }

  // The units not turned off, in order.
  mPassCount = 0;
  for (uint32_t i = 0; i < mFXUnitsCount; ++i)
    if (fxFault(i) == FXFault::None)
      mPassUnits[uint32_t(mPassCount++)] = i;
  if (mPassCount == 0)
    return noErr;
  // The captured buffers live in the caller's frame: the first unit reads them only
  // during this pass.
  struct PullScope {
    AudioBufferList*& at;
    PullScope(AudioBufferList*& a, AudioBufferList* b) : at(a) { at = b; }
    ~PullScope() { at = nullptr; }
  } pull(mPullBuffer, buffer);
  if (!tEscapeAllowed) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, kFXEscapeSignal);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    tEscapeAllowed = true;
  }
  mFXThread.store(pthread_self(), std::memory_order_relaxed);
  tPassTrack = this;
  const double rate = mFXFormat.mSampleRate;
  mPassBudgetNs = rate > 0 ? int64_t(double(packets) * 1e9 / rate) : 0;
  mPassDryBytes = 0;
  mPassSpoiled = false;
  mPullUnitIndex = mPassCount - 1;
  const OSStatus err = renderFXUnit(mPullUnitIndex, timeStamp, packets, buffer);
  mFXRunning.store(0);
  tPassTrack = nullptr;
  // A unit turned off in this pass spoiled the buffer: the pass's input is put back.
  if (mPassSpoiled && mPassDryBytes && buffer && buffer->mNumberBuffers == 1 &&
      buffer->mBuffers[0].mData && buffer->mBuffers[0].mDataByteSize >= mPassDryBytes)
    std::memcpy(buffer->mBuffers[0].mData, mFXDry.data(), mPassDryBytes);
  if (err) {
    if (!mRenderFailing)
      mRenderFailure.store(err, std::memory_order_relaxed);
    mRenderFailing = true;
    return err;
  }
  mRenderFailing = false;
  return noErr;
}

// real-time
OSStatus SGAudio::renderFXUnit(int32_t pos, const AudioTimeStamp* timeStamp, uint32_t frames,
                               AudioBufferList* buffer)
{
  sigjmp_buf* const outer = tEscape;
  if (sigsetjmp(mPassEscapes[size_t(pos)], 0) != 0) {
    // Stopped by the main thread inside the unit: what it left in the buffer is not used.
    // The handler ran with the signal blocked and the jump (saving no mask, which would
    // cost a call per render) left it so: it is let through again, or the next unit held
    // on this thread would never be stopped.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, kFXEscapeSignal);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    tEscape = outer;
    mPassSpoiled = true;
    // The unit after it, which pulled on this one, processes from now on: it is watched
    // as any other, or one held next would never be stopped.
    mPassMarkNs = steadyNowNs();
    mFXRunning.store(pos + 1 < mPassCount ? runningMark(mPassMarkNs, mPassUnits[size_t(pos) + 1])
                                          : 0);
    return noErr;
  }
  tEscape = &mPassEscapes[size_t(pos)];
  AudioUnitRenderActionFlags flags = 0;
  const OSStatus err =
      AudioUnitRender(mFXUnits[mPassUnits[size_t(pos)]], &flags, timeStamp, 0, frames, buffer);
  tEscape = outer;
  const int64_t now = steadyNowNs();
  if (!err)
    judgeFXUnit(pos, now - mPassMarkNs, frames, buffer);
  // The unit after it processes from now on.
  mPassMarkNs = now;
  mFXRunning.store(pos + 1 < mPassCount ? runningMark(now, mPassUnits[size_t(pos) + 1]) : 0);
  return err;
}

// real-time: the unit just rendered took `ownNs` of its own.
void SGAudio::judgeFXUnit(int32_t pos, int64_t ownNs, uint32_t frames, AudioBufferList* buffer)
{
  FXSlot& slot = mFXSlots[mPassUnits[size_t(pos)]];
  if (buffer && buffer->mNumberBuffers == 1 && buffer->mBuffers[0].mData) {
    auto* x = static_cast<float*>(buffer->mBuffers[0].mData);
    const size_t n = std::min<size_t>(size_t(frames) * buffer->mBuffers[0].mNumberChannels,
                                      buffer->mBuffers[0].mDataByteSize / sizeof(float));
    bool bad = false;
    for (size_t i = 0; i < n; ++i) {
      if (!std::isfinite(x[i])) {
        x[i] = 0; // the units after it never see one
        bad = true;
      }
    }
    if (bad) {
      slot.fault.store(uint8_t(FXFault::NotFinite));
      mPassSpoiled = true;
      return;
    }
  }
  if (mPassBudgetNs > 0) {
    if (ownNs > mPassBudgetNs)
      slot.overruns = uint16_t(slot.overruns + 2);
    else if (slot.overruns)
      --slot.overruns;
    if (slot.overruns >= kFXOverrunLimit)
      slot.fault.store(uint8_t(FXFault::Overruns));
  }
}

// real-time
OSStatus SGAudio::fxUnitRender(AudioUnitRenderActionFlags*, const AudioTimeStamp* timeStamp,
                               uint32_t, uint32_t numFrames, AudioBufferList* buffer)
{
  if (mPullUnitIndex > 0) {
    --mPullUnitIndex;
    const OSStatus err = renderFXUnit(mPullUnitIndex, timeStamp, numFrames, buffer);
    if (err) {
      if (!mRenderFailing)
        mRenderFailure.store(err, std::memory_order_relaxed);
      mRenderFailing = true;
      return err;
    }
    return noErr;
  }
  // The first unit asks for its input: it gets the captured buffers themselves (outside a
  // pass there are none).
  if (mPullBuffer && buffer && mPullBuffer->mNumberBuffers == buffer->mNumberBuffers &&
      buffer->mNumberBuffers != 0) {
    for (uint32_t i = 0; i < buffer->mNumberBuffers; ++i) {
      buffer->mBuffers[i].mData = mPullBuffer->mBuffers[i].mData;
      buffer->mBuffers[i].mDataByteSize = mPullBuffer->mBuffers[i].mDataByteSize;
    }
    const AudioBuffer& in = mPullBuffer->mBuffers[0];
    if (buffer->mNumberBuffers == 1 && in.mData && in.mDataByteSize <= mFXDry.size() * 4) {
      std::memcpy(mFXDry.data(), in.mData, in.mDataByteSize);
      mPassDryBytes = in.mDataByteSize;
    }
  }
  // The first unit processes from now on.
  if (mPullBuffer) {
    mPassMarkNs = steadyNowNs();
    mFXRunning.store(runningMark(mPassMarkNs, mPassUnits[0]));
  }
  return noErr;
}
