// The audio channel's devices: choosing one, opening it, and what the registry says of it.
//
// Threads: selectDevice and openDevices are property and settings calls (any non-real-time
// thread, never with mLock held: opening reaches the backend, whose observers may call
// back). onDeviceEvent is called on the backend's device-event thread; it reads the
// registry before it takes mLock and calls listeners after letting it go.
#include <algorithm>
#include <cstring>

#include "AudioChannel.h"
#include "AudioChannelState.h"

using kvdev::AudioDeviceEvent;
using kvdev::AudioDeviceRegistry;

// The device's labels as a layout of discrete or labelled channels, for "audr"/"clay"
// before anyone set one.
std::vector<uint8_t> layoutFromLabels(const std::vector<kvdev::AudioChannelLabel>& labels,
                                      const std::vector<int32_t>& map)
{
  if (labels.empty())
    return {};
  std::vector<uint8_t> out(kAudioChannelLayoutHeaderSize +
                           map.size() * sizeof(AudioChannelDescription));
  const uint32_t n = uint32_t(map.size());
  std::memcpy(out.data() + 8, &n, 4);
  for (size_t k = 0; k < map.size(); ++k) {
    AudioChannelDescription d;
    const int32_t ch = map[k];
    uint32_t label = kAudioChannelLabel_Unknown;
    if (ch >= 0 && size_t(ch) < labels.size()) {
      const uint32_t l = labels[size_t(ch)];
      if (l >= kvdev::kAudioChannelLabelDiscrete0)
        label = kAudioChannelLabel_Discrete_0 + (l - kvdev::kAudioChannelLabelDiscrete0);
      else if (l != kvdev::kAudioChannelLabelUnknown)
        label = l;
    }
    d.mChannelLabel = label;
    std::memcpy(out.data() + kAudioChannelLayoutHeaderSize + k * sizeof(d), &d, sizeof(d));
  }
  return out;
}

// Takes the devices' state from a list the caller read from the registry before it took
// mLock (the registry is never asked with mLock held: a backend may be calling us).
void AudioChannel::refreshDevices(const std::vector<kvdev::AudioDeviceInfo>& all, bool record,
                                  bool preview)
{
  auto find = [&](const std::string& uid) -> const kvdev::AudioDeviceInfo* {
    for (auto& d : all)
      if (d.uid == uid)
        return &d;
    return nullptr;
  };
  if (record) {
    if (auto* d = find(mState->recUid)) {
      mState->recInfo = *d;
      mState->recName = d->name;
      if (d->recordFormat.mChannelsPerFrame)
        mState->recFormat = d->recordFormat;
      mState->input = d->selectedInput;
      if (!d->hardwarePlaythrough)
        mState->playthrough = false;
    } else {
      mState->recInfo.alive = false;
      mState->recInfo.uid = mState->recUid;
      mState->recInfo.name = mState->recName;
    }
    const uint32_t n = deviceChannels(mState->recFormat);
    mState->devChanGain.resize(n, 1.f);
  }
  if (preview) {
    if (auto* d = find(mState->prevUid)) {
      mState->prevInfo = *d;
      mState->prevName = d->name;
      if (d->previewFormat.mChannelsPerFrame)
        mState->prevFormat = d->previewFormat;
      mState->output = d->selectedOutput;
    } else {
      mState->prevInfo.alive = false;
      mState->prevInfo.uid = mState->prevUid;
      mState->prevInfo.name = mState->prevName;
    }
  }
}

// Backend thread (or whoever changed the device). Updates the cache and tells listeners of
// what actually changed.
void AudioChannel::onDeviceEvent(const std::string& uid, int eventNumber)
{
  const auto event = AudioDeviceEvent(eventNumber);
  std::vector<std::pair<OSType, OSType>> changed;
  std::shared_ptr<kvdev::AudioDevice> dropRec, dropPrev; // let go after the lock
  const auto all = AudioDeviceRegistry::instance().devices();
  {
    std::lock_guard lock(mLock);
    const bool rec = uid.empty() || uid == mState->recUid;
    const bool prev = uid.empty() || uid == mState->prevUid;
    const auto oldRec = mState->recInfo;
    const auto oldPrev = mState->prevInfo;
    const auto oldRecFormat = mState->recFormat;
    const auto oldPrevFormat = mState->prevFormat;
    const auto oldInput = mState->input;
    const auto oldOutput = mState->output;
    if (mState->running) {
      // The path was built for the formats of the run; keep them until it ends.
      auto keepRec = mState->recFormat, keepPrev = mState->prevFormat;
      refreshDevices(all, rec, prev);
      mState->recFormat = keepRec;
      mState->prevFormat = keepPrev;
    } else {
      refreshDevices(all, rec, prev);
    }
    if (rec && oldRec.alive && !mState->recInfo.alive)
      ++mRecordLosses;
    // A device that went away is let go; it is opened afresh when it is back and needed.
    if (rec && !mState->recInfo.alive)
      dropRec = std::move(mState->recDevice);
    if (prev && !mState->prevInfo.alive)
      dropPrev = std::move(mState->prevDevice);
    if (event == AudioDeviceEvent::DeviceListChanged || event == AudioDeviceEvent::Died ||
        event == AudioDeviceEvent::Revived)
      changed.push_back({AUDO, fourcc("#dva")});
    auto side = [&](OSType cls, const kvdev::AudioDeviceInfo& before,
                    const kvdev::AudioDeviceInfo& after, bool recordSide) {
      if (before.alive != after.alive)
        changed.push_back({cls, fourcc("aliv")});
      if (before.hogPid != after.hogPid)
        changed.push_back({cls, fourcc("hogg")});
      if (before.inUse != after.inUse)
        changed.push_back({cls, fourcc("used")});
      const auto& fb = recordSide ? before.recordFormats : before.previewFormats;
      const auto& fa = recordSide ? after.recordFormats : after.previewFormats;
      bool listSame = fb.size() == fa.size();
      for (size_t i = 0; listSame && i < fa.size(); ++i)
        listSame = sameStreamFormat(fb[i], fa[i]);
      if (!listSame || event == (recordSide ? AudioDeviceEvent::RecordFormatList
                                            : AudioDeviceEvent::PreviewFormatList))
        changed.push_back({cls, fourcc("#frm")});
      const auto& pb = recordSide ? before.inputs : before.outputs;
      const auto& pa = recordSide ? after.inputs : after.outputs;
      bool portsSame = pb.size() == pa.size();
      for (size_t i = 0; portsSame && i < pa.size(); ++i)
        portsSame = pb[i].id == pa[i].id && pb[i].name == pa[i].name;
      if (!portsSame)
        changed.push_back({cls, fourcc(recordSide ? "#inp" : "#otp")});
    };
    // The device's channel names changed (a server that tells them only once the source
    // has run): a layout that was the device's follows them; one the user set stays.
    if (rec && oldRec.recordChannelLabels != mState->recInfo.recordChannelLabels &&
        mState->recLayout == layoutFromLabels(oldRec.recordChannelLabels, mState->map)) {
      mState->recLayout = layoutFromLabels(mState->recInfo.recordChannelLabels, mState->map);
      changed.push_back({AUDR, fourcc("clay")});
    }
    if (rec) {
      side(AUDR, oldRec, mState->recInfo, true);
      if (!sameStreamFormat(oldRecFormat, mState->recFormat))
        changed.push_back({AUDR, fourcc("frmt")});
      if (oldInput != mState->input)
        changed.push_back({AUDR, fourcc("inpt")});
    }
    // A gain changed on the device itself (another program, the server's mixer).
    if (rec && event == AudioDeviceEvent::RecordGain)
      changed.push_back({AUDR, fourcc("mgan")});
    if (prev && event == AudioDeviceEvent::PreviewGain)
      changed.push_back({AUDP, fourcc("mgan")});
    if (prev) {
      side(AUDP, oldPrev, mState->prevInfo, false);
      if (!sameStreamFormat(oldPrevFormat, mState->prevFormat))
        changed.push_back({AUDP, fourcc("frmt")});
      if (oldOutput != mState->output)
        changed.push_back({AUDP, fourcc("otpt")});
    }
  }
  std::sort(changed.begin(), changed.end());
  changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
  for (auto& [c, i] : changed)
    notifyListeners(c, i);
}

// Opens the devices the channel names that are present and not yet open. Never called
// with mLock held: opening may reach the backend and its observers.
void AudioChannel::openDevices()
{
  std::string rec, prev;
  {
    std::lock_guard lock(mLock);
    if (!mState->recDevice && mState->recInfo.alive)
      rec = mState->recUid;
    if (!mState->prevDevice && mState->prevInfo.alive)
      prev = mState->prevUid;
  }
  auto& reg = AudioDeviceRegistry::instance();
  auto rd = rec.empty() ? nullptr : reg.open(rec);
  auto pd = prev.empty() ? nullptr : (prev == rec ? rd : reg.open(prev));
  std::lock_guard lock(mLock);
  if (rd && mState->recUid == rec && !mState->recDevice)
    mState->recDevice = rd;
  if (pd && mState->prevUid == prev && !mState->prevDevice)
    mState->prevDevice = pd;
}

OSStatus AudioChannel::selectDevice(bool record, const std::string& uid)
{
  const kvdev::AudioDeviceInfo* found = nullptr;
  const auto all = AudioDeviceRegistry::instance().devices();
  for (auto& d : all)
    if (d.uid == uid)
      found = &d;
  if (!found)
    return noDeviceForChannel;
  if (record ? !found->canRecord : !found->canPreview)
    return paramErr;
  std::shared_ptr<kvdev::AudioDevice> drop;
  {
    std::lock_guard lock(mLock);
    if (mState->running)
      return cantChangeWhilePreviewing;
    if (record) {
      drop = std::move(mState->recDevice);
      mState->recUid = uid;
      refreshDevices(all, true, false);
      const int32_t n = int32_t(deviceChannels(mState->recFormat));
      const bool fits = std::all_of(mState->map.begin(), mState->map.end(),
                                    [n](int32_t c) { return c >= 0 && c < n; });
      if (!fits) {
        // The old map names channels the new device does not have: record all of them.
        mState->map.clear();
        for (int32_t i = 0; i < n; ++i)
          mState->map.push_back(i);
      }
      mState->chanGain.resize(mState->map.size(), 1.f);
      mState->devChanGain.assign(size_t(n), 1.f);
      for (auto& g : mShared->devChanGain)
        g.store(1.f);
    } else {
      drop = std::move(mState->prevDevice);
      mState->prevUid = uid;
      refreshDevices(all, false, true);
    }
  }
  drop.reset();
  openDevices();
  const OSType cls = record ? AUDR : AUDP;
  for (const char* id : {"aliv", "frmt", "#frm"})
    notifyListeners(cls, fourcc(std::string_view(id, 4)));
  notifyListeners(cls, fourcc(record ? "#inp" : "#otp"));
  notifyListeners(cls, fourcc(record ? "inpt" : "otpt"));
  return noErr;
}
