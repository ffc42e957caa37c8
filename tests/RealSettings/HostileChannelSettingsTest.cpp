// Untrusted settings bytes for the real channel kinds: truncated, oversized, newer and
// hostile forms (huge counts, negative sizes, nested lengths that overrun) each give a
// status and change nothing; and nothing is applied to a channel or grabber that runs.
#include <cmath>
#include <limits>

#include "AppKit/NotificationCenter.h"
#include "Base/ByteStream.h"
#include "Base/Handles.h"
#include "Movies/UserData.h"
#include "RealTracks.h"

using namespace kvtest;

namespace {

// Writes v big-endian over four existing bytes, never growing the buffer: 3 becomes 00 00 00 03.
// An offset too near the end fails the test and returns before writing, but only from this helper,
// so the caller carries on with the bytes unspoiled.
void putU32(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
  ASSERT_LE(at + 4, b.size());
  for (int i = 0; i < 4; ++i)
    b[at + size_t(i)] = uint8_t(v >> (24 - 8 * i));
}
uint32_t getU32(const std::vector<uint8_t>& b, size_t at) { return ByteReader(b, at).u32(); }

// Offsets of the audio form's fields, found by walking good bytes.
struct AudioLayout {
  // The first length sits at 6, behind a four-byte tag and a two-byte version. The other offsets
  // depend on the lengths and counts before them, so walkAudio must fill them in from the bytes at
  // hand.
  size_t recUidLen = 6, input = 0, recRate = 0, recChannels = 0, mapCount = 0, recLayoutLen = 0,
         outLayoutLen = 0, cookieLen = 0, gainCount = 0, masterGain = 0;
};
// Steps over the fields in the order they are stored, so a change to the stored audio form has to
// be followed here. It trusts every length it reads and is meant for bytes the channel itself has
// just written.
AudioLayout walkAudio(const std::vector<uint8_t>& b)
{
  AudioLayout l;
  size_t pos = 6;
  // Four strings in a row, each a four-byte length followed by that many bytes.
  for (int i = 0; i < 4; ++i)
    pos += 4 + getU32(b, pos);
  l.input = pos;
  pos += 8;
  l.recRate = pos;
  // Within a 40-byte stream format the channel count comes after the eight-byte sample rate and
  // five four-byte fields, at byte 28. Three such formats follow one another, hence the step of 3
  // * 40 below.
  l.recChannels = pos + 8 + 5 * 4;
  pos += 3 * 40;
  l.mapCount = pos;
  // The map's count is in entries of four bytes, so the fixture's two entries take 4 + 8 = 12
  // bytes. The layouts and the cookie below give their lengths in bytes instead, and the gains
  // count entries again.
  pos += 4 + 4 * size_t(getU32(b, pos));
  l.recLayoutLen = pos;
  pos += 4 + getU32(b, pos);
  l.outLayoutLen = pos;
  pos += 4 + getU32(b, pos);
  l.cookieLen = pos;
  pos += 4 + getU32(b, pos);
  l.gainCount = pos;
  pos += 4 + 4 * size_t(getU32(b, pos));
  l.masterGain = pos;
  return l;
}

// Gives the bit pattern of a float, 0x3f800000 for 1.0f, so that putU32 can plant a NaN or an
// infinity where the form holds a gain.
uint32_t floatBits(float f)
{
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

// Gives each test a stopped grabber with an audio track first and a video track second. The tests
// compare a channel's saved bytes before and after a refusal to show that nothing moved.
class HostileSettings : public RealTracksFixture {
protected:
  void SetUp() override
  {
    RealTracksFixture::SetUp();
    audio = addAudio(*grabber);
    video = addVideo(*grabber);
    ASSERT_TRUE(audio && video);
    // A swapped map and a four-byte cookie differ from a new channel's {0, 1} and empty cookie. A
    // refusal that reset the channel would therefore show in its bytes, and the cookie's length
    // field has real content behind it to overrun.
    const int32_t map[2] = {1, 0};
    ASSERT_EQ(audio->setProperty(AUDR, fourcc("cmap"), sizeof map, map), 0);
    const uint8_t cookie[4] = {1, 2, 3, 4};
    ASSERT_EQ(audio->setProperty(AUDO, fourcc("kuki"), sizeof cookie, cookie), 0);
  }
  void TearDown() override
  {
    audio.reset(); // before their grabber
    video.reset();
    RealTracksFixture::TearDown();
  }
  static std::vector<uint8_t> bytesOf(const SGChan& c)
  {
    std::vector<uint8_t> b;
    // EXPECT rather than ASSERT, since a fatal assertion can't be used in a function that returns
    // a value.
    EXPECT_EQ(c.chanComponent()->getSettings(b), 0);
    return b;
  }
  std::shared_ptr<SGAudio> audio;
  std::shared_ptr<SGVideo> video;
};

struct Hostile {
  const char* name;
  // Edits a copy of good bytes in place; offsets from walkAudio stay valid as long as the edit
  // doesn't move what lies before them.
  std::function<void(std::vector<uint8_t>&)> spoil;
  OSErr expected; // 0: any refusal will do
};

TEST_F(HostileSettings, AudioFormsThatAreHostileAreRefusedAndChangeNothing)
{
  const auto good = bytesOf(*audio);
  const AudioLayout l = walkAudio(good);
  // The two values set in SetUp, found where the walk says they are. If the walk had drifted, the
  // cases below would spoil the wrong fields and could be refused for another reason than the one
  // they name.
  ASSERT_EQ(getU32(good, l.mapCount), 2u);
  ASSERT_EQ(getU32(good, l.cookieLen), 4u);
  // Some values sit on an edge. A map count of 0x40000000 times four bytes is 2^32, which wraps to
  // 0 in 32-bit arithmetic. After the cookie's length field, size - cookieLen - 4 bytes remain, so
  // subtracting 3 claims exactly one too many. A map entry of 0xffffffff is -1 when read as
  // signed.
  const Hostile cases[] = {
      {"empty", [](auto& b) { b.clear(); }, badSettingsData},
      {"not ours",
       [](auto& b) {
         b.assign({'K', 'V', 'u', 'd', 0, 1});
       },
       badSettingsData},
      {"newer version", [](auto& b) { b[5] = 2; }, settingsVersionTooNew},
      {"string of 4 GB", [&](auto& b) { putU32(b, l.recUidLen, 0xffffffffu); }, badSettingsData},
      {"string past the end", [&](auto& b) { putU32(b, l.recUidLen, uint32_t(b.size())); },
       badSettingsData},
      {"map count of 4 G", [&](auto& b) { putU32(b, l.mapCount, 0xffffffffu); }, badSettingsData},
      {"map count of 1 G", [&](auto& b) { putU32(b, l.mapCount, 0x40000000u); }, badSettingsData},
      {"map count one too many", [&](auto& b) { putU32(b, l.mapCount, 3); }, badSettingsData},
      {"negative map entry", [&](auto& b) { putU32(b, l.mapCount + 4, 0xffffffffu); },
       badSettingsData},
      {"map entry past the device", [&](auto& b) { putU32(b, l.mapCount + 4, 1000); },
       badSettingsData},
      {"layout longer than the rest", [&](auto& b) { putU32(b, l.recLayoutLen, 0x7fffffffu); },
       badSettingsData},
      {"cookie one byte over",
       [&](auto& b) { putU32(b, l.cookieLen, uint32_t(b.size() - l.cookieLen - 3)); },
       badSettingsData},
      {"cookie of 2 GB", [&](auto& b) { putU32(b, l.cookieLen, 0x80000000u); }, badSettingsData},
      {"gain count of 4 G", [&](auto& b) { putU32(b, l.gainCount, 0xffffffffu); }, badSettingsData},
      {"no channels", [&](auto& b) { putU32(b, l.recChannels, 0); }, badSettingsData},
      {"a billion channels", [&](auto& b) { putU32(b, l.recChannels, 1000000000u); },
       badSettingsData},
      {"NaN gain", [&](auto& b) { putU32(b, l.masterGain, floatBits(std::nanf(""))); },
       badSettingsData},
      {"infinite gain", [&](auto& b) { putU32(b, l.masterGain, floatBits(INFINITY)); },
       badSettingsData},
      {"trailing bytes", [](auto& b) { b.push_back(0); }, badSettingsData},
      {"oversized", [](auto& b) { b.resize(kUserDataMaxItemBytes + 1, 0xee); }, badSettingsData},
  };
  for (const Hostile& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so that one spoiling never hides behind another.
    auto b = good;
    c.spoil(b);
    const OSErr err = audio->chanComponent()->setSettings(b);
    EXPECT_NE(err, 0);
    if (c.expected) {
      EXPECT_EQ(err, c.expected);
    }
    // The same through the settings property.
    HandleOwner h(NewHandleFromBytes(b));
    // The property takes the address of the handle, with the size of a reference, not the bytes
    // themselves; h stays in scope until the call is over.
    Handle slot = h.get();
    EXPECT_NE(audio->setProperty(AUDO, fourcc("setu"), kAudioObjectRefSize, &slot), 0);
    // Checked after both routes, so a partial change by either one is caught.
    EXPECT_EQ(bytesOf(*audio), good);
  }
  // Every truncation, too.
  for (size_t n = 0; n < good.size(); ++n)
    ASSERT_NE(audio->chanComponent()->setSettings(std::span(good.data(), n)), 0) << n;
  EXPECT_EQ(bytesOf(*audio), good);
  // The untouched bytes still apply, so the refusals came from the spoiled bytes and not from a
  // channel that refuses everything.
  EXPECT_EQ(audio->chanComponent()->setSettings(good), 0);
}

// The video form written field by field, so that each can be made hostile.
struct VideoForm {
  uint32_t tag = fourcc("vchs");
  uint16_t version = 1;
  std::string uid = kvdev::kSyntheticCameraUid, name = kvdev::kSyntheticCameraName;
  uint32_t uidLength = 0xfffffffe; // the real length unless set
  uint32_t input = 0;
  int32_t width = 640, height = 480;
  double rate = 30;
  uint32_t compressor = kVideoCompressorMotionJPEG;
  int32_t usage = 3, flags = 0;
  std::vector<uint8_t> trailing;
  // Writes the fields in the order the channel reads them. The test first applies an unspoiled
  // form, which fails if this order and the channel's part ways.
  std::vector<uint8_t> bytes() const
  {
    ByteWriter w;
    w.u32(tag);
    w.u16(version);
    // A set length is written as it is, followed by the uid's real bytes, so the two disagree. The
    // string call on the other branch writes a length that matches.
    if (uidLength != 0xfffffffe) {
      w.u32(uidLength);
      for (char ch : uid)
        w.u8(uint8_t(ch));
    } else {
      w.string(uid);
    }
    w.string(name);
    w.u32(input);
    w.i32(width);
    w.i32(height);
    w.f64(rate);
    w.u32(compressor);
    w.i32(usage);
    w.i32(flags);
    for (int i = 0; i < 4; ++i)
      w.u16(0);
    auto out = w.take();
    // Added after a complete form, so the only thing wrong is that bytes are left over.
    out.insert(out.end(), trailing.begin(), trailing.end());
    return out;
  }
};

TEST_F(HostileSettings, VideoFormsThatAreHostileAreRefusedAndChangeNothing)
{
  // The hand-written form is the channel's own: it applies.
  ASSERT_EQ(video->chanComponent()->setSettings(VideoForm{}.bytes()), 0);
  // Taken once the default form has been applied, so the baseline is 640 by 480.
  const auto good = bytesOf(*video);
  struct Case {
    const char* name;
    std::function<void(VideoForm&)> spoil;
    OSErr expected;
  } cases[] = {
      {"other tag", [](VideoForm& f) { f.tag = fourcc("kvac"); }, badSettingsData},
      {"newer version", [](VideoForm& f) { f.version = 2; }, settingsVersionTooNew},
      {"uid of 4 GB", [](VideoForm& f) { f.uidLength = 0xffffffffu; }, badSettingsData},
      {"uid longer than the rest", [](VideoForm& f) { f.uidLength = 200; }, badSettingsData},
      {"no device", [](VideoForm& f) { f.uid.clear(); }, badSettingsData},
      {"negative width", [](VideoForm& f) { f.width = -640; }, badSettingsData},
      {"negative height", [](VideoForm& f) { f.height = std::numeric_limits<int32_t>::min(); },
       badSettingsData},
      {"huge size", [](VideoForm& f) { f.width = f.height = 1 << 30; }, badSettingsData},
      {"NaN rate", [](VideoForm& f) { f.rate = std::nan(""); }, badSettingsData},
      {"negative rate", [](VideoForm& f) { f.rate = -30; }, badSettingsData},
      {"infinite rate", [](VideoForm& f) { f.rate = INFINITY; }, badSettingsData},
      {"input 1000", [](VideoForm& f) { f.input = 1000; }, badSettingsData},
      {"unknown compressor", [](VideoForm& f) { f.compressor = fourcc("evil"); }, badSettingsData},
      {"unknown usage bits", [](VideoForm& f) { f.usage = -1; }, badSettingsData},
      {"trailing bytes", [](VideoForm& f) { f.trailing = {0}; }, badSettingsData},
      {"oversized", [](VideoForm& f) { f.trailing.assign(kUserDataMaxItemBytes, 0xee); },
       badSettingsData},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VideoForm f;
    // A size other than the baseline's 640 by 480: if a refused form were applied in part, the new
    // size would show in the channel's bytes. It is set before the spoiling so that the size cases
    // can override it.
    f.width = 1280;
    f.height = 720;
    c.spoil(f);
    EXPECT_EQ(video->chanComponent()->setSettings(f.bytes()), c.expected);
    EXPECT_EQ(bytesOf(*video), good);
  }
  for (size_t n = 0; n < good.size(); ++n)
    ASSERT_NE(video->chanComponent()->setSettings(std::span(good.data(), n)), 0) << n;
  EXPECT_EQ(bytesOf(*video), good);
}

TEST_F(HostileSettings, HostileChannelBytesInASnapshotKeepTheTrackWithItsDefaults)
{
  // A list that reads, whose channel bytes the kinds refuse: the tracks are made all the
  // same (as for an absent device), with what a new channel has.
  auto snap = grabber->settings();
  ASSERT_TRUE(snap);
  // Each tag gives way to another of four letters, so no length in the list shifts: the list still
  // reads, and only the channel kinds refuse their part.
  auto bad = replaced(*snap, "kvac", "kvax");
  bad = replaced(bad, "vchs", "vchx");
  auto other = SeqGrab::create();
  ASSERT_EQ(other->setSettings(bad), 0);
  ASSERT_EQ(other->channels().size(), 2u);
  auto* a = dynamic_cast<SGAudio*>(other->channels()[0].get());
  ASSERT_TRUE(a);
  // The default map, not the {1, 0} that was saved; the cookie is likewise empty instead of four
  // bytes long.
  EXPECT_EQ(readAudio(*a).map, (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(readAudio(*a).cookie, std::vector<uint8_t>{});
  auto* v = dynamic_cast<SGVideo*>(other->channels()[1].get());
  ASSERT_TRUE(v);
  EXPECT_FALSE(videoSettings(*v).deviceUID.empty());
}

TEST_F(HostileSettings, BrokenSnapshotsLeaveTheTracksAsTheyWere)
{
  auto snap = grabber->settings();
  ASSERT_TRUE(snap);
  // Addresses are enough to tell the tracks apart, because the fixture's own references keep the
  // old objects alive and no new track can take their place in memory.
  const std::vector<SGChan*> before = {grabber->channels()[0].get(), grabber->channels()[1].get()};
  // Counts both added and removed notices. Taking the tracks out and putting the same ones back
  // would pass the address checks but not this count.
  auto posted = std::make_shared<int>(0);
  auto& center = appkit::NotificationCenter::defaultCenter();
  appkit::ObserverToken added(center,
                              center.addObserver(SeqGrabChannelAddedNotification, grabber.get(),
                                                 [posted](const appkit::Notification&) {
                                                   ++*posted;
                                                 }));
  appkit::ObserverToken removed(center,
                                center.addObserver(SeqGrabChannelRemovedNotification, grabber.get(),
                                                   [posted](const appkit::Notification&) {
                                                     ++*posted;
                                                   }));
  auto check = [&](std::span<const uint8_t> b, const char* what) {
    SCOPED_TRACE(what);
    EXPECT_NE(grabber->setSettings(b), 0);
    // Stops this check before the indexing below if a track is gone.
    ASSERT_EQ(grabber->channels().size(), 2u);
    EXPECT_EQ(grabber->channels()[0].get(), before[0]);
    EXPECT_EQ(grabber->channels()[1].get(), before[1]);
  };
  // Tries every length up to 16, then takes growing steps, such as 16 to 18 and 160 to 171, which
  // keeps a long snapshot quick to cover. The full length is left out, as it would be accepted.
  for (size_t n = 1; n < snap->size(); n += 1 + n / 16)
    check(std::span(snap->data(), n), "truncated");
  auto newer = *snap;
  newer[5] = 9;
  check(newer, "newer");
  std::vector<uint8_t> huge = *snap;
  huge.resize(kUserDataMaxBytes + 16, 0);
  check(huge, "oversized");
  check(bytesOf(*audio), "a channel's bytes, not a snapshot");
  EXPECT_EQ(*posted, 0);
  // The tracks still work.
  EXPECT_EQ(grabber->preview(), 0);
  grabber->stop();
}

TEST_F(HostileSettings, NothingIsAppliedWhileRunning)
{
  // Saved while stopped and never altered, so the running preview is the only ground for refusing
  // these bytes.
  const auto audioBytes = bytesOf(*audio);
  const auto videoBytes = bytesOf(*video);
  auto snap = grabber->settings();
  ASSERT_TRUE(snap);
  ASSERT_EQ(grabber->preview(), 0);
  ASSERT_TRUE(grabber->isPreviewing());

  // Each kind refuses while its channel runs, whichever way the bytes come.
  EXPECT_EQ(audio->chanComponent()->setSettings(audioBytes), cantChangeWhilePreviewing);
  HandleOwner h(NewHandleFromBytes(audioBytes));
  Handle slot = h.get();
  EXPECT_EQ(audio->setProperty(AUDO, fourcc("setu"), kAudioObjectRefSize, &slot),
            cantChangeWhilePreviewing);
  EXPECT_EQ(video->chanComponent()->setSettings(videoBytes), cantChangeWhilePreviewing);
  UserDataOwner list;
  // Reading the settings is allowed during a preview; only setting them back is refused.
  ASSERT_EQ(SGGetChannelSettings(grabber->seqGrabComponent(), video->chanComponent(), list.out(),
                                 0),
            0);
  EXPECT_EQ(SGSetChannelSettings(grabber->seqGrabComponent(), video->chanComponent(), list.get(),
                                 0),
            cantChangeWhilePreviewing);

  // The grabber refuses a whole snapshot while it runs, before a track is touched.
  const std::vector<SGChan*> before = {grabber->channels()[0].get(), grabber->channels()[1].get()};
  EXPECT_NE(grabber->setSettings(*snap), 0);
  ASSERT_EQ(grabber->channels().size(), 2u);
  EXPECT_EQ(grabber->channels()[0].get(), before[0]);
  EXPECT_EQ(grabber->channels()[1].get(), before[1]);
  // The refusal must not stop the preview as a side effect.
  EXPECT_TRUE(grabber->isPreviewing());

  // Stopped, the same bytes apply.
  grabber->stop();
  EXPECT_EQ(audio->chanComponent()->setSettings(audioBytes), 0);
  EXPECT_EQ(video->chanComponent()->setSettings(videoBytes), 0);
  audio.reset(); // the list alone owns the tracks that the snapshot replaces
  video.reset();
  EXPECT_EQ(grabber->setSettings(*snap), 0);
  EXPECT_EQ(grabber->channels().size(), 2u);
}

} // namespace
