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

#include "AudioChannel.h"
#include "AudioChannelState.h"
#include "Base/ByteStream.h"

using kvdev::AudioDeviceRegistry;

namespace {
constexpr uint32_t kMagic = fourcc("kvac");
constexpr uint16_t kVersion = 1;
constexpr size_t kMaxString = 1024;
constexpr size_t kMaxLayout = kAudioChannelLayoutHeaderSize + 20 * kAudioChannelMaxChannels;
constexpr size_t kMaxCookie = 1u << 20;

void putFormat(ByteWriter& w, const AudioStreamBasicDescription& f)
{
  w.f64(f.mSampleRate);
  w.u32(f.mFormatID);
  w.u32(f.mFormatFlags);
  w.u32(f.mBytesPerPacket);
  w.u32(f.mFramesPerPacket);
  w.u32(f.mBytesPerFrame);
  w.u32(f.mChannelsPerFrame);
  w.u32(f.mBitsPerChannel);
  w.u32(f.mReserved);
}

AudioStreamBasicDescription getFormat(ByteReader& r)
{
  AudioStreamBasicDescription f;
  f.mSampleRate = r.f64();
  f.mFormatID = r.u32();
  f.mFormatFlags = r.u32();
  f.mBytesPerPacket = r.u32();
  f.mFramesPerPacket = r.u32();
  f.mBytesPerFrame = r.u32();
  f.mChannelsPerFrame = r.u32();
  f.mBitsPerChannel = r.u32();
  f.mReserved = r.u32();
  return f;
}

struct Parsed {
  std::string recUid, recName, prevUid, prevName;
  uint32_t input = 0, output = 0;
  AudioStreamBasicDescription recFormat, prevFormat, outFormat;
  std::vector<int32_t> map;
  std::vector<uint8_t> recLayout, outLayout, cookie;
  std::vector<float> chanGain, devChanGain;
  float masterGain = 1, devMasterGain = 1, prevGain = 1;
  uint32_t flags = 0;
  int32_t usage = 0, playFlags = 0;
  uint8_t recMeter = 0, chanMeter = 0;
};
} // namespace

OSErr AudioChannel::getSettings(std::vector<uint8_t>& out)
{
  long use = usage(), flagsPlay = playFlags();
  std::lock_guard lock(mLock);
  const State& s = *mState;
  ByteWriter w;
  w.u32(kMagic);
  w.u16(kVersion);
  w.string(s.recUid);
  w.string(s.recName);
  w.string(s.prevUid);
  w.string(s.prevName);
  w.u32(s.input);
  w.u32(s.output);
  putFormat(w, s.recFormat);
  putFormat(w, s.prevFormat);
  putFormat(w, s.outFormat);
  w.u32(uint32_t(s.map.size()));
  for (int32_t c : s.map)
    w.i32(c);
  w.bytes(s.recLayout);
  w.bytes(s.outLayout);
  w.bytes(s.cookie);
  w.u32(uint32_t(s.chanGain.size()));
  for (float g : s.chanGain)
    w.f32(g);
  w.f32(s.masterGain);
  w.u32(uint32_t(s.devChanGain.size()));
  for (float g : s.devChanGain)
    w.f32(g);
  w.f32(s.devMasterGain);
  w.f32(s.prevGain);
  w.u32((s.recInfo.recordHardwareGain ? 1u : 0u) | (s.prevInfo.previewHardwareGain ? 2u : 0u) |
        (s.playthrough ? 4u : 0u));
  w.i32(int32_t(use));
  w.i32(int32_t(flagsPlay));
  w.u8(s.recMeter);
  w.u8(s.chanMeter);
  out = w.take();
  return noErr;
}

OSErr AudioChannel::setSettings(std::span<const uint8_t> bytes)
{
  ByteReader r(bytes);
  Parsed p;
  if (r.u32() != kMagic || !r.ok())
    return badSettingsData;
  const uint16_t version = r.u16();
  if (!r.ok())
    return badSettingsData;
  if (version > kVersion)
    return settingsVersionTooNew;
  p.recUid = r.string(kMaxString);
  p.recName = r.string(kMaxString);
  p.prevUid = r.string(kMaxString);
  p.prevName = r.string(kMaxString);
  p.input = r.u32();
  p.output = r.u32();
  p.recFormat = getFormat(r);
  p.prevFormat = getFormat(r);
  p.outFormat = getFormat(r);
  const uint32_t nMap = r.count(kAudioChannelMaxChannels, 4);
  for (uint32_t i = 0; i < nMap; ++i)
    p.map.push_back(r.i32());
  auto lay = r.bytes(kMaxLayout);
  p.recLayout.assign(lay.begin(), lay.end());
  lay = r.bytes(kMaxLayout);
  p.outLayout.assign(lay.begin(), lay.end());
  auto cookie = r.bytes(kMaxCookie);
  p.cookie.assign(cookie.begin(), cookie.end());
  const uint32_t nGain = r.count(kAudioChannelMaxChannels, 4);
  for (uint32_t i = 0; i < nGain; ++i)
    p.chanGain.push_back(r.f32());
  p.masterGain = r.f32();
  const uint32_t nDevGain = r.count(kAudioChannelMaxChannels, 4);
  for (uint32_t i = 0; i < nDevGain; ++i)
    p.devChanGain.push_back(r.f32());
  p.devMasterGain = r.f32();
  p.prevGain = r.f32();
  p.flags = r.u32();
  p.usage = r.i32();
  p.playFlags = r.i32();
  p.recMeter = r.u8();
  p.chanMeter = r.u8();
  if (!r.atEnd()) // short, or with bytes this version does not write
    return badSettingsData;

  // Values that would break the path are refused as a whole, by the rules a property set
  // goes by.
  if (p.recUid.empty() || p.map.size() != p.chanGain.size() || !validDeviceFormat(p.recFormat) ||
      !validOutputFormat(p.outFormat) || !validGain(p.masterGain) ||
      !validGain(p.devMasterGain) || !validGain(p.prevGain) ||
      !validLayout(p.recLayout.data(), p.recLayout.size()) ||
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

  {
    std::lock_guard lock(mLock);
    if (mState->running)
      return cantChangeWhilePreviewing;
  }

  // Devices: one that is absent keeps its uid and name and reads as not alive.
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

  std::shared_ptr<kvdev::AudioDevice> rec, prev;
  bool recHw = false, prevHw = false, canPlaythru = false;
  {
    std::lock_guard lock(mLock);
    rec = mState->recInfo.alive ? mState->recDevice : nullptr;
    prev = mState->prevInfo.alive ? mState->prevDevice : nullptr;
    recHw = mState->recInfo.recordHardwareGain;
    prevHw = mState->prevInfo.previewHardwareGain;
    canPlaythru = mState->recInfo.hardwarePlaythrough;
  }
  // Device-side settings are applied where the device takes them; a refused one leaves the
  // device as it is, and the stored value is kept for the next time.
  if (rec) {
    rec->setRecordFormat(p.recFormat);
    rec->selectInput(p.input);
    if (recHw) {
      rec->setHardwareGain(kvdev::AudioSide::Record, 0, std::min(p.devMasterGain, 1.f));
      for (size_t i = 0; i < p.devChanGain.size(); ++i)
        if (p.devChanGain[i] >= 0)
          rec->setHardwareGain(kvdev::AudioSide::Record, uint32_t(i + 1),
                               std::min(p.devChanGain[i], 1.f));
    }
    if (canPlaythru)
      rec->setPlaythrough(p.flags & 4);
  }
  if (prev) {
    prev->setPreviewFormat(p.prevFormat);
    prev->selectOutput(p.output);
    if (prevHw)
      prev->setHardwareGain(kvdev::AudioSide::Preview, 0, std::min(p.prevGain, 1.f));
  }
  {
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
    for (size_t d = 0; d < kAudioChannelMaxChannels; ++d)
      mShared->devChanGain[d].store(
          d < s.devChanGain.size() && !(recHw && rec) ? std::max(0.f, s.devChanGain[d]) : 1.f);
    mShared->masterGain.store(s.masterGain);
    mShared->devMasterGain.store(recHw && rec ? 1.f : s.devMasterGain);
    mShared->previewGain.store(prevHw && prev ? 1.f : s.prevGain);
    mShared->meterOn.store(s.recMeter || s.chanMeter);
    mShared->meterGeneration.fetch_add(1);
  }
  SGChannelImpl::setUsage(p.usage);
  SGChannelImpl::setPlayFlags(p.playFlags);
  for (auto [c, i] : {std::pair{"audr", "aliv"}, {"audr", "frmt"}, {"audr", "#frm"},
                      {"audr", "inpt"}, {"audr", "#inp"}, {"audp", "aliv"}, {"audp", "frmt"},
                      {"audp", "#frm"}, {"audp", "otpt"}, {"audp", "#otp"}, {"audo", "frmt"}})
    notifyListeners(fourcc(std::string_view(c, 4)), fourcc(std::string_view(i, 4)));
  return noErr;
}
