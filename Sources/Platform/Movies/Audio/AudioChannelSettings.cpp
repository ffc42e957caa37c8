// The audio channel's settings bytes ("audo"/"setu", getSettings/setSettings).
//
// Form (big-endian, ByteStream.h): "kvac", version u16, then
//   record uid, record name, preview uid, preview name (strings),
//   input u32, output u32,
//   record format, preview format, output format (stream descriptions, 40 bytes each field
//   by field),
//   channel map (count + i32), record layout, output layout, magic cookie (length + bytes),
//   channel gains (count + f32), master gain f32,
//   device channel gains (count + f32), device master gain f32, preview gain f32,
//   flags u32: 1 record device uses hardware gain, 2 preview device uses hardware gain,
//              4 hardware play-through on,
//   usage i32, play flags i32, record meter u8, channel meter u8.
// Settings files are shared between users: every count and length is capped and checked
// against what is left before anything is made, and nothing is changed unless the whole
// form reads cleanly.
#include <cmath>
#include <cstring>
#include <utility>

#include "AudioChannel.h"
#include "AudioChannelState.h"
#include "Base/ByteStream.h"
#include "Base/ThreadCheck.h"

using kvdev::AudioDeviceRegistry;

namespace {
constexpr uint32_t kMagic = fourcc("kvac");
constexpr uint16_t kVersion = 1;
constexpr size_t kMaxString = 1024;
constexpr size_t kMaxLayout = kAudioChannelLayoutHeaderSize + 20 * kAudioChannelMaxChannels;
constexpr size_t kMaxCookie = 1u << 20;

// A stream description, field by field.
template <class Stream, class Format>
void formatFields(Stream& s, Format& f)
{
  s.field(f.mSampleRate);
  s.field(f.mFormatID);
  s.field(f.mFormatFlags);
  s.field(f.mBytesPerPacket);
  s.field(f.mFramesPerPacket);
  s.field(f.mBytesPerFrame);
  s.field(f.mChannelsPerFrame);
  s.field(f.mBitsPerChannel);
  s.field(f.mReserved);
}


// The one list of the form's fields, in their stored order, for writing and for reading.
template <class Stream, class F>
void formFields(Stream& s, F& p)
{
  s.field(p.recUid, kMaxString);
  s.field(p.recName, kMaxString);
  s.field(p.prevUid, kMaxString);
  s.field(p.prevName, kMaxString);
  s.field(p.input);
  s.field(p.output);
  formatFields(s, p.recFormat);
  formatFields(s, p.prevFormat);
  formatFields(s, p.outFormat);
  s.list(p.map, kAudioChannelMaxChannels);
  s.field(p.recLayout, kMaxLayout);
  s.field(p.outLayout, kMaxLayout);
  s.field(p.cookie, kMaxCookie);
  s.list(p.chanGain, kAudioChannelMaxChannels);
  s.field(p.masterGain);
  s.list(p.devChanGain, kAudioChannelMaxChannels);
  s.field(p.devMasterGain);
  s.field(p.prevGain);
  s.field(p.flags);
  s.field(p.usage);
  s.field(p.playFlags);
  s.field(p.recMeter);
  s.field(p.chanMeter);
}
} // namespace

// Everything after the magic and the version.
struct AudioChannel::SettingsForm {
  std::string recUid, recName, prevUid, prevName;
  uint32_t input = 0, output = 0;
  AudioStreamBasicDescription recFormat, prevFormat, outFormat;
  std::vector<int32_t> map;
  std::vector<uint8_t> recLayout, outLayout, cookie;
  std::vector<float> chanGain;
  float masterGain = 1;
  std::vector<float> devChanGain;
  float devMasterGain = 1, prevGain = 1;
  uint32_t flags = 0;
  int32_t usage = 0, playFlags = 0;
  uint8_t recMeter = 0, chanMeter = 0;
};

OSErr AudioChannel::getSettings(std::vector<uint8_t>& out)
{
  KV_ASSERT_MAIN_THREAD();
  SettingsForm p;
  p.usage = int32_t(usage());
  p.playFlags = int32_t(playFlags());
  {
    std::lock_guard lock(mLock);
    const State& s = *mState;
    p.recUid = s.recUid;
    p.recName = s.recName;
    p.prevUid = s.prevUid;
    p.prevName = s.prevName;
    p.input = s.input;
    p.output = s.output;
    p.recFormat = s.recFormat;
    p.prevFormat = s.prevFormat;
    p.outFormat = s.outFormat;
    p.map = s.map;
    p.recLayout = s.recLayout;
    p.outLayout = s.outLayout;
    p.cookie = s.cookie;
    p.chanGain = s.chanGain;
    p.masterGain = s.masterGain;
    p.devChanGain = s.devChanGain;
    p.devMasterGain = s.devMasterGain;
    p.prevGain = s.prevGain;
    p.flags = (s.recInfo.recordHardwareGain ? 1u : 0u) |
              (s.prevInfo.previewHardwareGain ? 2u : 0u) | (s.playthrough ? 4u : 0u);
    p.recMeter = s.recMeter;
    p.chanMeter = s.chanMeter;
  }
  ByteWriter w;
  w.u32(kMagic);
  w.u16(kVersion);
  formFields(w, std::as_const(p));
  out = w.take();
  return noErr;
}

namespace {
// setSettings' first step: the whole form read, and refused as a whole when a value would
// break the path, by the rules a property set goes by.
OSErr readSettingsForm(std::span<const uint8_t> bytes, AudioChannel::SettingsForm* form)
{
  AudioChannel::SettingsForm& p = *form;
  ByteReader r(bytes);
  if (r.u32() != kMagic || !r.ok())
    return badSettingsData;
  const uint16_t version = r.u16();
  if (!r.ok())
    return badSettingsData;
  if (version > kVersion)
    return settingsVersionTooNew;
  formFields(r, p);
  if (!r.atEnd()) // short, or with bytes this version does not write
    return badSettingsData;

  if (p.recUid.empty() || p.map.size() != p.chanGain.size() || !validDeviceFormat(p.recFormat) ||
      !validOutputFormat(p.outFormat) || !validGain(p.masterGain) || !validGain(p.devMasterGain) ||
      !validGain(p.prevGain) || !validLayout(p.recLayout.data(), p.recLayout.size()) ||
      !validLayout(p.outLayout.data(), p.outLayout.size()))
    return badSettingsData;
  for (int32_t c : p.map)
    if (c < 0 || uint32_t(c) >= p.recFormat.mChannelsPerFrame)
      return badSettingsData;
  for (float g : p.chanGain)
    if (!validGainEntry(g))
      return badSettingsData;
  for (float g : p.devChanGain)
    if (!validGainEntry(g))
      return badSettingsData;
  return noErr;
}
} // namespace

// The devices the settings were applied to (null: absent) and what they offer.
struct AudioChannel::SettingsDevices {
  std::shared_ptr<kvdev::AudioDevice> rec, prev;
  bool recHw = false, prevHw = false, canPlaythru = false;
};

OSErr AudioChannel::setSettings(std::span<const uint8_t> bytes)
{
  KV_ASSERT_MAIN_THREAD();
  SettingsForm p;
  if (OSErr err = readSettingsForm(bytes, &p))
    return err;
  {
    std::lock_guard lock(mLock);
    if (mState->running)
      return cantChangeWhilePreviewing;
  }
  takeSettingsDevices(p);
  const SettingsDevices d = applySettingsToDevices(p);
  storeSettings(p, d);
  SGChannelImpl::setUsage(p.usage);
  SGChannelImpl::setPlayFlags(p.playFlags);
  for (auto [c, i] : {std::pair{"audr", "aliv"},
                      {"audr", "frmt"},
                      {"audr", "#frm"},
                      {"audr", "inpt"},
                      {"audr", "#inp"},
                      {"audp", "aliv"},
                      {"audp", "frmt"},
                      {"audp", "#frm"},
                      {"audp", "otpt"},
                      {"audp", "#otp"},
                      {"audo", "frmt"}})
    notifyListeners(fourcc(std::string_view(c, 4)), fourcc(std::string_view(i, 4)));
  return noErr;
}

// The settings' devices: one that is absent keeps its uid and name and reads as not alive.
void AudioChannel::takeSettingsDevices(const SettingsForm& p)
{
  std::shared_ptr<kvdev::AudioDevice> dropRec, dropPrev;
  {
    const auto all = AudioDeviceRegistry::instance().devices();
    std::lock_guard lock(mLock);
    State& s = *mState;
    if (s.recUid != p.recUid)
      dropRec = std::move(s.recDevice);
    if (s.prevUid != p.prevUid)
      dropPrev = std::move(s.prevDevice);
    s.recUid = p.recUid;
    s.recName = p.recName;
    s.prevUid = p.prevUid;
    s.prevName = p.prevName;
    refreshDevices(all, true, true);
    if (!s.recInfo.alive)
      s.recInfo.name = p.recName;
    if (!s.prevInfo.alive)
      s.prevInfo.name = p.prevName;
  }
  dropRec.reset();
  dropPrev.reset();
  openDevices();
}

// Device-side settings are applied where the device takes them; a refused one leaves the
// device as it is, and the stored value is kept for the next time.
AudioChannel::SettingsDevices AudioChannel::applySettingsToDevices(const SettingsForm& p)
{
  SettingsDevices d;
  {
    std::lock_guard lock(mLock);
    d.rec = mState->recInfo.alive ? mState->recDevice : nullptr;
    d.prev = mState->prevInfo.alive ? mState->prevDevice : nullptr;
    d.recHw = mState->recInfo.recordHardwareGain;
    d.prevHw = mState->prevInfo.previewHardwareGain;
    d.canPlaythru = mState->recInfo.hardwarePlaythrough;
  }
  if (auto& rec = d.rec) {
    rec->setRecordFormat(p.recFormat);
    rec->selectInput(p.input);
    if (d.recHw) {
      rec->setHardwareGain(kvdev::AudioSide::Record, 0, std::min(p.devMasterGain, 1.f));
      for (size_t i = 0; i < p.devChanGain.size(); ++i)
        if (p.devChanGain[i] >= 0)
          rec->setHardwareGain(kvdev::AudioSide::Record, uint32_t(i + 1),
                               std::min(p.devChanGain[i], 1.f));
    }
    if (d.canPlaythru)
      rec->setPlaythrough(p.flags & 4);
  }
  if (auto& prev = d.prev) {
    prev->setPreviewFormat(p.prevFormat);
    prev->selectOutput(p.output);
    if (d.prevHw)
      prev->setHardwareGain(kvdev::AudioSide::Preview, 0, std::min(p.prevGain, 1.f));
  }
  return d;
}

// The channel's own state from the settings, and what the audio path reads of it.
void AudioChannel::storeSettings(const SettingsForm& p, const SettingsDevices& d)
{
  const auto& rec = d.rec;
  const auto& prev = d.prev;
  const bool recHw = d.recHw, prevHw = d.prevHw, canPlaythru = d.canPlaythru;
  const auto all = AudioDeviceRegistry::instance().devices();
  std::lock_guard lock(mLock);
  State& s = *mState;
  refreshDevices(all, true, true);
  // A side whose device is absent keeps what was stored, so that a setup saved again
  // still says what it said, and the device gets it when it is back.
  if (!rec) {
    s.recFormat = p.recFormat;
    s.input = p.input;
  }
  if (!prev) {
    s.prevFormat = p.prevFormat;
    s.output = p.output;
  }
  const int32_t n = int32_t(deviceChannels(s.recFormat));
  s.map.clear();
  s.chanGain.clear();
  for (size_t k = 0; k < p.map.size(); ++k)
    if (p.map[k] < n) {
      s.map.push_back(p.map[k]);
      s.chanGain.push_back(p.chanGain[k]);
    }
  s.recLayout = p.recLayout;
  s.outLayout = p.outLayout;
  s.cookie = p.cookie;
  s.outFormat = p.outFormat;
  s.masterGain = p.masterGain;
  s.devMasterGain = p.devMasterGain;
  s.prevGain = p.prevGain;
  s.devChanGain = p.devChanGain;
  s.devChanGain.resize(size_t(n), 1.f);
  s.playthrough = rec ? canPlaythru && (p.flags & 4) : (p.flags & 4) != 0;
  s.recMeter = p.recMeter ? 1 : 0;
  s.chanMeter = p.chanMeter ? 1 : 0;
  for (size_t k = 0; k < kAudioChannelMaxChannels; ++k)
    mShared->chanGain[k].store(k < s.chanGain.size() ? s.chanGain[k] : 1.f);
  for (size_t i = 0; i < kAudioChannelMaxChannels; ++i)
    mShared->devChanGain[i].store(
        i < s.devChanGain.size() && !(recHw && rec) ? std::max(0.f, s.devChanGain[i]) : 1.f);
  mShared->masterGain.store(s.masterGain);
  mShared->devMasterGain.store(recHw && rec ? 1.f : s.devMasterGain);
  mShared->previewGain.store(prevHw && prev ? 1.f : s.prevGain);
  mShared->meterOn.store(s.recMeter || s.chanMeter);
  mShared->meterGeneration.fetch_add(1);
}
