/*
 * Test support that puts real tracks on synthetic devices and reads back what they keep. The
 * fixture sets the default audio devices, resets the shared synthetic ones and registers the track
 * makers before it creates a grabber. Tests then add tracks, change them through the property
 * helpers and gather an audio track's state into one struct for comparison. The synthetic audio
 * devices come from a process-wide registry and outlive any grabber, so a test that builds several
 * grabbers has to reset them in between.
 */
#pragma once
// A grabber with the real audio and video tracks on the synthetic devices, and readers of
// every setting a track keeps, through the track and its platform channel.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "Devices/AudioDevice.h"
#include "Devices/Synthetic/SyntheticAudio.h"
#include "Devices/Synthetic/SyntheticCamera.h"
#include "Movies/Audio/AudioChannel.h"
#include "Base/FaultSwitch.h"
#include "Movies/Video/VideoChannel.h"
#include "SGAudio.h"
#include "SGVideo.h"
#include "SeqGrab.h"
#include "TestSupport.h"

namespace kvtest {

// The real track makers, as the controller registers them at start-up.
inline void registerRealTrackMakers()
{
  SGAudio::registerTrackMaker();
  // The maker wraps the platform channel `c` it is handed, whereas addVideo and addAudio pass
  // none.
  SeqGrab::registerTrackMaker(VideoMediaType, [](SeqGrab* g, SGChannel c) {
    return std::shared_ptr<SGChan>(SGChan::create<SGVideo>(g, c));
  });
}

// The synthetic interface back to what a fresh channel finds.
inline void resetSyntheticAudio()
{
  auto& reg = kvdev::AudioDeviceRegistry::instance();
  if (auto d = reg.open("synthetic:0")) {
    d->setRecordFormat(canonicalFloatFormat(48000, 2));
    d->setPreviewFormat(canonicalFloatFormat(48000, 2));
    d->selectInput(kvdev::kSyntheticInputTones);
    d->setPlaythrough(false);
    // Index 0 is the master gain and channels count from 1, hence the inclusive bound: the gain of
    // a track's sixth channel sits at index 6.
    for (uint32_t i = 0; i <= kvdev::kSyntheticMaxChannels; ++i) {
      d->setHardwareGain(kvdev::AudioSide::Record, i, 1.f);
      d->setHardwareGain(kvdev::AudioSide::Preview, i, 1.f);
    }
  }
  if (auto d = reg.open("synthetic:1")) {
    d->setPreviewFormat(canonicalFloatFormat(48000, 2));
    for (uint32_t i = 0; i <= kvdev::kSyntheticMaxChannels; ++i)
      d->setHardwareGain(kvdev::AudioSide::Preview, i, 1.f);
  }
}

// Stream descriptions compare on every field but the reserved one.
inline bool sameFormat(const AudioStreamBasicDescription& a, const AudioStreamBasicDescription& b)
{
  return a.mSampleRate == b.mSampleRate && a.mFormatID == b.mFormatID &&
         a.mFormatFlags == b.mFormatFlags && a.mBytesPerPacket == b.mBytesPerPacket &&
         a.mFramesPerPacket == b.mFramesPerPacket && a.mBytesPerFrame == b.mBytesPerFrame &&
         a.mChannelsPerFrame == b.mChannelsPerFrame && a.mBitsPerChannel == b.mBitsPerChannel;
}

// The size passed is sizeof(T), so the caller's variable type must match the property: uint8_t for
// "hard", uint32_t for "aliv".
template <class T>
OSStatus getProp(const SGAudio& a, OSType cls, OSType id, T& v)
{
  return a.getProperty(cls, id, sizeof(T), &v, nullptr);
}
template <class T>
OSStatus setProp(SGAudio& a, OSType cls, OSType id, const T& v)
{
  return a.setProperty(cls, id, sizeof(T), &v);
}

// Asks for the size first, then reads that many bytes: 12 bytes read as int32_t give three
// entries. A failed call also gives an empty vector, so the caller can't tell it from an empty
// property.
template <class T>
std::vector<T> arrayProp(const SGAudio& a, OSType cls, OSType id)
{
  ByteCount size = 0;
  if (a.getPropertyInfo(cls, id, nullptr, &size, nullptr) != 0)
    return {};
  std::vector<T> v(size / sizeof(T));
  if (a.getProperty(cls, id, size, v.data(), nullptr) != 0)
    return {};
  return v;
}

// The property hands over a string object that the caller must release. The adopting temporary
// does so at the end of the return statement, after the text has been copied out.
inline std::string stringProp(const SGAudio& a, OSType cls, OSType id)
{
  std::string* s = nullptr;
  if (a.getProperty(cls, id, kAudioObjectRefSize, &s, nullptr) != 0 || !s)
    return "<none>";
  return *adoptAudioObject(s);
}

// The property takes the address of a pointer to the string, not the characters, so the size is
// that of a reference.
inline OSStatus setStringProp(SGAudio& a, OSType cls, OSType id, const std::string& value)
{
  const std::string* slot = &value;
  return a.setProperty(cls, id, kAudioObjectRefSize, &slot);
}

inline uint32_t aliveProp(const SGAudio& a, OSType cls)
{
  // Starts at a value that is neither 0 nor 1, so a getter that succeeds without writing still
  // fails the caller's comparison.
  uint32_t v = 99;
  EXPECT_EQ(getProp(a, cls, fourcc("aliv"), v), 0);
  return v;
}

// Everything an audio track keeps, read back through its properties.
struct AudioTrackState {
  std::string recUid, prevUid;
  uint32_t input = 0, output = 0;
  AudioStreamBasicDescription recFormat, prevFormat, outFormat;
  std::vector<int32_t> map;
  std::vector<uint8_t> recLayout, outLayout, cookie;
  std::vector<float> chanGain, devChanGain;
  // In order: the track's own gain (AUDO), the recording device's (AUDR) and the preview device's
  // (AUDP).
  float masterGain = 0, devMasterGain = 0, prevGain = 0;
  uint8_t playthrough = 0, recMeter = 0, chanMeter = 0;
};

inline AudioTrackState readAudio(const SGAudio& a)
{
  AudioTrackState s;
  s.recUid = stringProp(a, AUDR, fourcc("uid "));
  s.prevUid = stringProp(a, AUDP, fourcc("uid "));
  EXPECT_EQ(getProp(a, AUDR, fourcc("inpt"), s.input), 0);
  EXPECT_EQ(getProp(a, AUDP, fourcc("otpt"), s.output), 0);
  EXPECT_EQ(getProp(a, AUDR, fourcc("frmt"), s.recFormat), 0);
  EXPECT_EQ(getProp(a, AUDP, fourcc("frmt"), s.prevFormat), 0);
  EXPECT_EQ(getProp(a, AUDO, fourcc("frmt"), s.outFormat), 0);
  s.map = arrayProp<int32_t>(a, AUDR, fourcc("cmap"));
  s.recLayout = arrayProp<uint8_t>(a, AUDR, fourcc("clay"));
  s.outLayout = arrayProp<uint8_t>(a, AUDO, fourcc("clay"));
  s.cookie = arrayProp<uint8_t>(a, AUDO, fourcc("kuki"));
  s.chanGain = arrayProp<float>(a, AUDO, fourcc("cgan"));
  s.devChanGain = arrayProp<float>(a, AUDR, fourcc("cgan"));
  EXPECT_EQ(getProp(a, AUDO, fourcc("mgan"), s.masterGain), 0);
  EXPECT_EQ(getProp(a, AUDR, fourcc("mgan"), s.devMasterGain), 0);
  EXPECT_EQ(getProp(a, AUDP, fourcc("mgan"), s.prevGain), 0);
  EXPECT_EQ(getProp(a, AUDR, fourcc("hard"), s.playthrough), 0);
  EXPECT_EQ(getProp(a, AUDR, fourcc("lmet"), s.recMeter), 0);
  EXPECT_EQ(getProp(a, AUDO, fourcc("lmet"), s.chanMeter), 0);
  return s;
}

inline long channelPlayFlags(const SGChan& c)
{
  long f = -1;
  EXPECT_EQ(SGGetChannelPlayFlags(c.chanComponent(), &f), 0);
  return f;
}

inline long channelUsage(SGChannel c)
{
  long u = -1;
  EXPECT_EQ(SGGetChannelUsage(c, &u), 0);
  return u;
}

inline VideoChannelSettings videoSettings(const SGChan& v)
{
  VideoChannelSettings s;
  EXPECT_EQ(SGGetVideoChannelSettings(v.chanComponent(), &s), 0);
  return s;
}

// Keeps the channel order. The pointers are borrowed from the grabber's list and dangle once those
// channels go.
template <class T>
std::vector<T*> tracksOf(SeqGrab& g)
{
  std::vector<T*> out;
  for (auto& c : g.channels())
    if (auto* t = dynamic_cast<T*>(c.get()))
      out.push_back(t);
  return out;
}

// Replaces every occurrence of `from` by `to` (same length) in the bytes: a way to make a
// stored setup name a device this machine does not have.
inline std::vector<uint8_t> replaced(std::vector<uint8_t> bytes, const std::string& from,
                                     const std::string& to)
{
  // An equal length keeps any sizes and offsets stored in the bytes valid.
  EXPECT_EQ(from.size(), to.size());
  auto it = bytes.begin();
  int n = 0;
  while ((it = std::search(it, bytes.end(), from.begin(), from.end())) != bytes.end()) {
    std::copy(to.begin(), to.end(), it);
    // Resumes after the replacement, so text just written is not matched again.
    it += std::ptrdiff_t(to.size());
    ++n;
  }
  // No match at all would leave the setup unchanged and make the caller's test meaningless.
  EXPECT_GT(n, 0) << from;
  return bytes;
}

class RealTracksFixture : public testing::Test {
protected:
  void SetUp() override
  {
    setAudioChannelDefaultDevices("synthetic:0", "synthetic:0");
    resetSyntheticAudio();
    registerRealTrackMakers();
    grabber = SeqGrab::create();
    ASSERT_TRUE(grabber);
  }
  void TearDown() override
  {
    // Injected faults go first so that stopping runs without them. The grabber is null if creation
    // failed in SetUp, and its tracks must be gone before the devices are reset.
    kvfault::clear();
    if (grabber)
      grabber->stop();
    grabber.reset();
    resetSyntheticAudio();
    setAudioChannelDefaultDevices("", "");
  }

  // Uses EXPECT because ASSERT can't return from a function with a result; callers must check for
  // null.
  std::shared_ptr<SGVideo> addVideo(SeqGrab& g)
  {
    auto v = SGChan::create<SGVideo>(&g);
    EXPECT_TRUE(v);
    if (v) {
      EXPECT_EQ(SGSetChannelDeviceByUID(v->chanComponent(), kvdev::kSyntheticCameraUid), 0);
    }
    return v;
  }
  std::shared_ptr<SGAudio> addAudio(SeqGrab& g)
  {
    auto a = SGChan::create<SGAudio>(&g);
    EXPECT_TRUE(a);
    return a;
  }

  std::unique_ptr<SeqGrab> grabber;
};

} // namespace kvtest
