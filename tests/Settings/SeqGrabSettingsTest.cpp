// Settings snapshots of the grabber: taking one, applying one over existing tracks, the
// legacy sound conversion, and bytes that must change nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "AppKit/NotificationCenter.h"
#include "Base/ByteStream.h"
#include "Base/ErrorLog.h"
#include "Base/FaultSwitch.h"
#include "Movies/UserData.h"
#include "TestKinds.h"

using namespace kvtest;

namespace {

// Observers must not keep removed tracks alive, so only a weak reference is recorded.
struct Event {
  std::string name;
  std::weak_ptr<SGChan> chan;
  // Copied while the notification is being delivered. A removed track may be gone by the time a
  // test looks at the event, and the weak reference then yields nothing to read settings from.
  std::vector<uint8_t> settings; // of the track, when it was posted
};

// Gives a test its own grabber and records, in posting order, the channel notifications posted for
// it and the lines sent to the system log. The fixture holds no strong reference to a track, so a
// weak one expires as soon as the grabber and the test have let go.
class SnapshotTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    registerTestKinds();
    // Faults are armed through free functions and belong to no fixture, so they are cleared at
    // both ends. One left armed would fail a call of the next test's grabber.
    kvfault::clear();
    sg = SeqGrab::create();
    ASSERT_TRUE(sg);
    auto& nc = appkit::NotificationCenter::defaultCenter();
    for (const char* name : {SeqGrabChannelAddedNotification, SeqGrabChannelRemovedNotification})
      tokens.emplace_back(nc, nc.addObserver(name, sg.get(), [this](const appkit::Notification& n) {
        auto* c = n.info<std::shared_ptr<SGChan>>(SeqGrabChannelKey);
        // An ASSERT in here returns from the lambda alone: the test goes on and sees one event too
        // few.
        ASSERT_TRUE(c && *c);
        events.push_back({n.name, *c, keptSettings(**c)});
      }));
    logId = addSysLogObserver([this](const std::string& line) { sysLines.push_back(line); });
  }
  void TearDown() override
  {
    removeSysLogObserver(logId);
    // The observers capture this fixture, while sg is a member that outlives TearDown. They are
    // taken off here so that nothing posted as the grabber goes down reaches them.
    tokens.clear();
    kvfault::clear();
  }

  // SGChan::create lets the track put itself into the grabber (see TestTrack::initWithSeqGrab).
  // The result is a second strong reference: a test that expects the track to die must drop it or
  // keep it weakly.
  template <class T>
  std::shared_ptr<T> add(const std::string& settings)
  {
    auto t = SGChan::create<T>(sg.get());
    EXPECT_TRUE(t);
    setKeptSettings(*t, settings);
    return t;
  }

  // Platform channels of the grabber by media type, in order.
  std::vector<OSType> platformTypes() const
  {
    std::vector<OSType> types;
    SGChannel c = nullptr;
    OSType t = 0;
    // Channel indices start at 1, and the first one past the last channel gives an error, which
    // ends the loop.
    for (short i = 1; SGGetIndChannel(sg->seqGrabComponent(), i, &c, &t) == 0; ++i)
      types.push_back(t);
    return types;
  }

  // Reads the grabber's own track list. Comparing it with platformTypes shows that both lists hold
  // the same kinds in the same order.
  std::vector<OSType> trackTypes() const
  {
    std::vector<OSType> types;
    for (auto& c : sg->channels())
      types.push_back(c->channelType());
    return types;
  }

  int count(const char* name) const
  {
    return int(std::count_if(events.begin(), events.end(),
                             [name](const Event& e) { return e.name == name; }));
  }

  std::unique_ptr<SeqGrab> sg;
  std::vector<appkit::ObserverToken> tokens;
  std::vector<Event> events;
  std::vector<std::string> sysLines;
  int logId = 0;
};

// A flattened list written by hand, for the hostile cases.
std::vector<uint8_t> flat(const std::vector<std::pair<OSType, std::vector<uint8_t>>>& items,
                          uint16_t version = kUserDataVersion)
{
  // The header takes 12 bytes: magic 4, version 2, a zero field of 2, item count 4. Each item
  // follows as its type and its bytes with a 32-bit length ahead, the layout the hand-built
  // hostile cases below spell out.
  ByteWriter w;
  w.u32(kUserDataMagic);
  w.u16(version);
  w.u16(0);
  w.u32(uint32_t(items.size()));
  for (auto& [t, b] : items) {
    w.u32(t);
    w.bytes(b);
  }
  return w.take();
}

std::vector<uint8_t> channelRecord(OSType type, const std::string& settings, int32_t usage = 3,
                                   int32_t playFlags = 0, uint16_t version = kChannelRecordVersion)
{
  // Version, type, usage and play flags take 2 + 4 + 4 + 4 = 14 bytes, then come the settings with
  // their length. For "mic" that makes 14 + 4 + 3 = 21 bytes.
  ByteWriter w;
  w.u16(version);
  w.u32(type);
  w.i32(usage);
  w.i32(playFlags);
  w.string(settings);
  return w.take();
}

TEST_F(SnapshotTest, OneVideoTwoAudioOverOneAudioReplacesEveryTrack)
{
  // The snapshot comes from another grabber with three tracks.
  std::vector<uint8_t> snapshot;
  {
    // The other grabber is gone before its snapshot is applied, so the bytes alone carry the setup
    // across.
    auto other = SeqGrab::create();
    ASSERT_TRUE(other);
    for (auto [kind, text] : {std::pair{0, "camera-1"}, {1, "mic-a"}, {1, "mic-b"}}) {
      std::shared_ptr<SGChan> t;
      if (kind == 0)
        t = SGChan::create<TestVideoTrack>(other.get());
      else
        t = SGChan::create<TestAudioTrack>(other.get());
      ASSERT_TRUE(t);
      setKeptSettings(*t, text);
    }
    auto s = other->settings();
    ASSERT_TRUE(s);
    snapshot = *s;
  }

  // Kept weakly on purpose: the grabber holds the one strong reference, so the track must be
  // destroyed when setSettings removes it.
  std::weak_ptr<SGChan> old = add<TestAudioTrack>("old-mic");
  events.clear();

  ASSERT_EQ(sg->setSettings(snapshot), 0);

  // One removal and three additions, the removal first.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].name, SeqGrabChannelRemovedNotification);
  for (size_t i = 1; i < 4; ++i)
    EXPECT_EQ(events[i].name, SeqGrabChannelAddedNotification);
  EXPECT_TRUE(old.expired()) << "the old track survived";
  // The removal carried the old object itself, still alive then.
  EXPECT_EQ(events[0].settings, bytesOf("old-mic"));

  ASSERT_EQ(sg->channels().size(), 3u);
  EXPECT_EQ(trackTypes(),
            (std::vector<OSType>{VideoMediaType, SGAudioMediaType, SGAudioMediaType}));
  EXPECT_EQ(platformTypes(), trackTypes());
  const char* expected[] = {"camera-1", "mic-a", "mic-b"};
  for (size_t i = 0; i < 3; ++i) {
    // Event 0 is the removal, so track i belongs to event i + 1.
    EXPECT_EQ(events[i + 1].chan.lock(), sg->channels()[i]) << "added in walk order";
    EXPECT_EQ(keptSettings(*sg->channels()[i]), bytesOf(expected[i]));
    // The platform channel's reference value must point at the new track. One left pointing at the
    // replaced track would dangle, since that object is gone.
    long refCon = 0;
    SGGetChannelRefCon(sg->channels()[i]->chanComponent(), &refCon);
    EXPECT_EQ(refCon, long(sg->channels()[i].get()));
  }
}

TEST_F(SnapshotTest, RoundTripKeepsNumberKindsAndEverySetting)
{
  auto v = add<TestVideoTrack>("uid=cam0;input=1;size=1280x720;rate=30;codec=jpeg");
  auto a = add<TestAudioTrack>("uid=card1;map=0,1;gains=0.5,0.25;fmt=aac");
  // The two tracks get different flags, so that values swapped between records would show.
  v->setPreviewFlags(7);
  a->setPreviewFlags(1);
  auto snap = sg->settings();
  ASSERT_TRUE(snap);
  // Drops the test's own references, which leaves the grabber as the sole owner of the tracks
  // about to be replaced.
  v.reset();
  a.reset();
  events.clear();

  ASSERT_EQ(sg->setSettings(*snap), 0);
  EXPECT_EQ(count(SeqGrabChannelRemovedNotification), 2);
  EXPECT_EQ(count(SeqGrabChannelAddedNotification), 2);
  ASSERT_EQ(trackTypes(), (std::vector<OSType>{VideoMediaType, SGAudioMediaType}));
  EXPECT_EQ(keptSettings(*sg->channels()[0]),
            bytesOf("uid=cam0;input=1;size=1280x720;rate=30;codec=jpeg"));
  EXPECT_EQ(keptSettings(*sg->channels()[1]), bytesOf("uid=card1;map=0,1;gains=0.5,0.25;fmt=aac"));
  EXPECT_EQ(sg->channels()[0]->previewFlags(), 7);
  EXPECT_EQ(sg->channels()[1]->previewFlags(), 1);
  // The track classes set their own usage when made.
  EXPECT_EQ(sg->channels()[0]->usage(), 2);
  // 2 and 3 are the DefaultUsage arguments of TestVideoTrack and TestAudioTrack.
  EXPECT_EQ(sg->channels()[1]->usage(), 3);

  // And the snapshot of the result is the same bytes.
  auto again = sg->settings();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *snap);
}

TEST_F(SnapshotTest, LegacySoundChannelBecomesAnAudioTrackWithItsSettings)
{
  // The sound record comes first in the list, but its replacement is added at the end. The result
  // is therefore video, then audio, and the legacy bytes are found at index 1.
  auto bytes = flat({{kSGChannelSettingsType, channelRecord(SoundMediaType, "legacy-sound-setup")},
                     {kSGChannelSettingsType, channelRecord(VideoMediaType, "cam")}});
  ASSERT_EQ(sg->setSettings(bytes), 0);

  EXPECT_EQ(platformTypes(), (std::vector<OSType>{VideoMediaType, SGAudioMediaType}));
  ASSERT_EQ(trackTypes(), (std::vector<OSType>{VideoMediaType, SGAudioMediaType}));
  EXPECT_EQ(keptSettings(*sg->channels()[1]), bytesOf("legacy-sound-setup"));
  EXPECT_EQ(count(SeqGrabChannelAddedNotification), 2) << "one object per platform channel";
  EXPECT_TRUE(sysLines.empty());
}

TEST_F(SnapshotTest, UnknownChannelTypeIsLoggedAndGetsNoTrack)
{
  auto bytes = flat({{kSGChannelSettingsType, channelRecord(kOddMediaType, "x")},
                     {kSGChannelSettingsType, channelRecord(SGAudioMediaType, "mic")},
                     {kSGChannelSettingsType, channelRecord(SoundMediaType, "old")}});
  ASSERT_EQ(sg->setSettings(bytes), 0);
  // The odd channel gets no track. The two that remain are the audio record and the converted
  // sound record.
  EXPECT_EQ(trackTypes(), (std::vector<OSType>{SGAudioMediaType, SGAudioMediaType}));
  ASSERT_EQ(sysLines.size(), 1u) << "once, though the walk restarted after the conversion";
  EXPECT_EQ(sysLines[0], "[SeqGrab setSettings:] encountered an unrecognized chan type - \"tsty\"");
}

TEST_F(SnapshotTest, ChannelWhoseDeviceIsAbsentKeepsItsTrackAndSettings)
{
  auto bytes = flat({{kSGChannelSettingsType, channelRecord(SGAudioMediaType, "absent:usb-mic")},
                     {kSGChannelSettingsType, channelRecord(SGAudioMediaType, "mic")}});
  ASSERT_EQ(sg->setSettings(bytes), 0);
  ASSERT_EQ(sg->channels().size(), 2u);
  // Settings that begin with "absent:" make a KeepingChannel report its device as not alive, yet
  // it keeps the bytes. That lets a setup survive being loaded while a device is unplugged.
  auto* k = dynamic_cast<KeepingChannel*>(sg->channels()[0]->chanComponent());
  ASSERT_TRUE(k);
  EXPECT_FALSE(k->deviceAlive());
  EXPECT_EQ(k->kept(), bytesOf("absent:usb-mic"));
  // Its snapshot still names the absent device.
  auto snap = sg->settings();
  ASSERT_TRUE(snap);
  std::string text(snap->begin(), snap->end());
  EXPECT_NE(text.find("absent:usb-mic"), std::string::npos);
}

TEST_F(SnapshotTest, ChannelKindThatCannotBeMadeIsLeftOut)
{
  // No channel can be made for this type. Its record is skipped and logged, the remaining record
  // still applies, and the call as a whole succeeds.
  auto bytes = flat({{kSGChannelSettingsType, channelRecord(fourcc("zzzz"), "?")},
                     {kSGChannelSettingsType, channelRecord(SGAudioMediaType, "mic")}});
  ASSERT_EQ(sg->setSettings(bytes), 0);
  EXPECT_EQ(trackTypes(), (std::vector<OSType>{SGAudioMediaType}));
  ASSERT_EQ(sysLines.size(), 1u);
  EXPECT_NE(sysLines[0].find("\"zzzz\""), std::string::npos);
}

// ---- bytes that must change nothing ----

struct BadBytes {
  const char* what;
  std::vector<uint8_t> bytes;
  OSStatus status;
};

std::vector<BadBytes> badBytesCases()
{
  std::vector<BadBytes> cases;
  // The one good list the damaged ones start from: 12 bytes of header, 8 of item type and length,
  // 21 of record, 41 in all.
  const auto good = flat({{kSGChannelSettingsType, channelRecord(SGAudioMediaType, "mic")}});
  cases.push_back({"empty", {}, badSettingsData});
  cases.push_back(
      {"not a settings file", bytesOf("<?xml version=\"1.0\"?><plist/>"), badSettingsData});
  // The cuts fall at different places: inside the magic, right after it, in the zero field (7),
  // one byte short of the full count (11), and one byte short of the end (40).
  for (size_t n : {size_t(1), size_t(4), size_t(7), size_t(11), good.size() - 1})
    cases.push_back(
        {"truncated", std::vector<uint8_t>(good.begin(), good.begin() + long(n)), badSettingsData});
  // Bytes after the last item are refused too, so a list must end exactly where its count says.
  auto trailing = good;
  trailing.push_back(0);
  cases.push_back({"trailing byte", trailing, badSettingsData});
  // A version above the known one has its own status, apart from plain damage. Version zero counts
  // as damage.
  cases.push_back({"newer list version", flat({}, kUserDataVersion + 1), settingsVersionTooNew});
  cases.push_back({"version zero", flat({}, 0), badSettingsData});
  cases.push_back({"newer channel record",
                   flat({{kSGChannelSettingsType,
                          channelRecord(SGAudioMediaType, "m", 3, 0, kChannelRecordVersion + 1)}}),
                   settingsVersionTooNew});
  {
    // With no items behind it, the count alone must not decide how much is read or set aside.
    ByteWriter w; // huge item count, no items
    w.u32(kUserDataMagic);
    w.u16(1);
    w.u16(0);
    w.u32(0xFFFFFFFFu);
    cases.push_back({"huge count", w.take(), badSettingsData});
  }
  {
    ByteWriter w; // an item claiming 4 GiB ("negative" size)
    w.u32(kUserDataMagic);
    w.u16(1);
    w.u16(0);
    w.u32(1);
    w.u32(kSGChannelSettingsType);
    w.u32(0xFFFFFFFFu);
    w.raw(bytesOf("abcd"));
    cases.push_back({"negative item size", w.take(), badSettingsData});
  }
  {
    // The item fits its list, but the settings length inside it runs past the item.
    ByteWriter rec;
    // The record claims 1000 bytes of settings and has 5, so the inner length must be checked
    // against the item and not just against the list.
    rec.u16(1);
    rec.u32(SGAudioMediaType);
    rec.i32(3);
    rec.i32(0);
    rec.u32(1000);
    rec.raw(bytesOf("short"));
    cases.push_back(
        {"nested length overruns", flat({{kSGChannelSettingsType, rec.take()}}), badSettingsData});
  }
  {
    std::vector<std::pair<OSType, std::vector<uint8_t>>> many;
    // The bound is inclusive, which makes kSGMaxChannels + 1 records, one more than allowed.
    for (uint32_t i = 0; i <= kSGMaxChannels; ++i)
      many.emplace_back(kSGChannelSettingsType, channelRecord(SGAudioMediaType, "m"));
    cases.push_back({"too many channels", flat(many), badSettingsData});
  }
  cases.push_back({"oversized", std::vector<uint8_t>(kUserDataMaxBytes + 1, 0), badSettingsData});
  return cases;
}

TEST_F(SnapshotTest, UnreadableBytesChangeNothingAndPostNothing)
{
  auto v = add<TestVideoTrack>("cam");
  auto a = add<TestAudioTrack>("mic");
  // Holds the track pointers themselves, so the comparison below fails even if the tracks were
  // replaced by equal ones.
  const auto before = sg->channels();
  const auto platformBefore = platformTypes();
  const auto snapBefore = sg->settings();
  for (const BadBytes& c : badBytesCases()) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(sg->setSettings(c.bytes), c.status);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(sg->channels(), before);
    EXPECT_EQ(platformTypes(), platformBefore);
    EXPECT_EQ(sg->settings(), snapBefore);
  }
}

TEST_F(SnapshotTest, RandomMutationsGiveAStatusAndAConsistentGrabber)
{
  add<TestVideoTrack>("cam");
  add<TestAudioTrack>("mic");
  const auto seed = *sg->settings();
  // A fixed seed makes a failing round come back at the same number on the next run.
  std::mt19937 rng(20261218);
  for (int round = 0; round < 3000; ++round) {
    auto bytes = seed;
    const int edits = 1 + int(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      switch (rng() % 3) {
      case 0:
        // An earlier cut in the same round may have left nothing, and a remainder by zero is
        // undefined.
        if (!bytes.empty())
          bytes[rng() % bytes.size()] = uint8_t(rng());
        break;
      // Cuts to a length from 0 to the present one. The insertion below may land at the very end,
      // hence its + 1 as well.
      case 1: bytes.resize(rng() % (bytes.size() + 1)); break;
      default: bytes.insert(bytes.begin() + long(rng() % (bytes.size() + 1)), uint8_t(rng()));
      }
    }
    // The status is left unchecked because a mutation may still be a readable list. What counts is
    // the state afterwards.
    sg->setSettings(bytes);
    // Whatever happened, every platform channel that has a track kind has exactly one track.
    size_t known = 0;
    for (OSType t : platformTypes())
      known += (t == SGAudioMediaType || t == VideoMediaType);
    ASSERT_EQ(sg->channels().size(), known) << "round " << round;
    // A mutated list can be valid and hold no usable channel. The seed is put back so that later
    // rounds again have tracks to replace.
    if (sg->channels().empty())
      sg->setSettings(seed);
  }
}

// ---- platform failures ----

TEST_F(SnapshotTest, SnapshotFailsWhenThePlatformCannotGiveSettings)
{
  add<TestAudioTrack>("mic");
  // Taking a snapshot can fail at either stage, reading the platform's settings or flattening
  // them. Both must give no snapshot instead of a partial one.
  for (const char* op : {"SGGetSettings", "PutUserDataIntoHandle"}) {
    SCOPED_TRACE(op);
    kvfault::arm(op, memFullErr);
    EXPECT_FALSE(sg->settings());
  }
}

TEST_F(SnapshotTest, RefusedConfigurationFallsBackToTheOldSetupWithNewTracks)
{
  add<TestVideoTrack>("cam");
  add<TestAudioTrack>("mic");
  auto snap = flat({{kSGChannelSettingsType, channelRecord(SGAudioMediaType, "other")}});
  std::weak_ptr<SGChan> old0 = sg->channels()[0];
  // An armed fault strikes one call. The new setup is refused with ioErr, and the way back to the
  // old one is free.
  kvfault::arm("SGSetSettings", ioErr);
  EXPECT_EQ(sg->setSettings(snap), ioErr);
  EXPECT_EQ(count(SeqGrabChannelRemovedNotification), 2);
  EXPECT_EQ(count(SeqGrabChannelAddedNotification), 2);
  EXPECT_TRUE(old0.expired());
  // The setup is the old one again, but the objects are new: two removals and two additions were
  // posted, and the first old track has expired.
  ASSERT_EQ(trackTypes(), (std::vector<OSType>{VideoMediaType, SGAudioMediaType}));
  EXPECT_EQ(platformTypes(), trackTypes());
  EXPECT_EQ(keptSettings(*sg->channels()[0]), bytesOf("cam"));
  EXPECT_EQ(keptSettings(*sg->channels()[1]), bytesOf("mic"));
}

TEST_F(SnapshotTest, NoFallbackMeansNothingChanges)
{
  auto a = add<TestAudioTrack>("mic");
  auto snap = *sg->settings();
  // Armed after snap was taken, so it meets the snapshot setSettings takes as its own way back.
  // Without that the call must stop before it touches a track.
  kvfault::arm("SGGetSettings", memFullErr);
  EXPECT_EQ(sg->setSettings(snap), memFullErr);
  EXPECT_TRUE(events.empty());
  ASSERT_EQ(sg->channels().size(), 1u);
  EXPECT_EQ(sg->channels()[0], a);
}

} // namespace
