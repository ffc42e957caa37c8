// The audio track against the real platform audio channel on the synthetic interface.
#include <cstring>
#include <mutex>
#include <thread>

#include "AppKit/NotificationCenter.h"
#include "AudioFixture.h"
#include "Base/ErrorLog.h"
#include "SGAudio.h"
#include "SeqGrab.h"

using namespace kvtest;

namespace {

// Exercises the audio track on a synthetic device and watches its effects from outside, through
// the notifications it posts and the lines it sends to the system log. The fixture's two observers
// append to shared vectors under one mutex, because posts can arrive on threads other than the
// test's. Tests usually call clearSeen(), make a change, then compare names() or the log with the
// exact expected list. Other tests cover creation, adoption of an existing platform channel,
// device lists, live preview, and saving and restoring a setup.
class SGAudioTest : public testing::Test {
protected:
  struct Post {
    std::string name;
    const void* object;
    std::thread::id thread;
  };
  void SetUp() override
  {
    setAudioChannelDefaultDevices("synthetic:0", "synthetic:0");
    dev = kvdev::AudioDeviceRegistry::instance().open("synthetic:0");
    ASSERT_TRUE(dev);
    dev->setRecordFormat(canonicalFloatFormat(48000, 2));
    grabber = SeqGrab::create();
    ASSERT_TRUE(grabber);
    logId = addSysLogObserver([this](const std::string& line) {
      std::lock_guard g(lock);
      logged.push_back(line);
    });
    noteToken = appkit::ObserverToken(
        appkit::NotificationCenter::defaultCenter(),
        appkit::NotificationCenter::defaultCenter().addObserver(
            "", nullptr, [this](const appkit::Notification& n) {
              // rfind with start position 0 can match only at the front, so this is a prefix test
              // that drops notifications of other classes.
              if (n.name.rfind("SGAudio", 0) != 0)
                return;
              std::lock_guard g(lock);
              // The id is that of the thread running this callback, which caused() later uses to
              // tell the test's own changes from those of the machine.
              posted.push_back({n.name, n.object, std::this_thread::get_id()});
            }));
  }
  void TearDown() override
  {
    // Both observers go first, because their callbacks write into this fixture and releasing the
    // grabber could otherwise add more entries.
    noteToken.reset();
    removeSysLogObserver(logId);
    kvfault::clear();
    grabber.reset();
    setAudioChannelDefaultDevices("", "");
  }
  // What the test caused. The machine's audio servers change their device lists whenever
  // other programs add or remove sinks; those changes arrive on the backends' own threads
  // and are left out here. A device-list change the test makes itself (on its own thread)
  // is kept, as is everything else.
  std::vector<Post> caused()
  {
    std::lock_guard g(lock);
    std::vector<Post> out;
    for (auto& p : posted)
      if (p.name != SGAudioDeviceListChangedNotification || p.thread == testThread)
        out.push_back(p);
    return out;
  }
  // Takes no lock itself: caused() locks the mutex, and a std::mutex must not be locked twice by
  // one thread. Callers must not hold it either.
  std::vector<std::string> names()
  {
    std::vector<std::string> out;
    for (auto& p : caused())
      out.push_back(p.name);
    return out;
  }
  void clearSeen()
  {
    std::lock_guard g(lock);
    posted.clear();
    logged.clear();
  }
  // Asks for the size first, then reads that many bytes as 32-bit entries: an eight-channel map is
  // 32 bytes, so 8 entries. The checks are non-fatal, so a failed call marks the test failed but
  // still returns a vector.
  std::vector<int32_t> mapOf(SGAudio& a)
  {
    ByteCount size = 0;
    EXPECT_EQ(a.getPropertyInfo(AUDR, fourcc("cmap"), nullptr, &size, nullptr), 0);
    std::vector<int32_t> map(size / 4);
    EXPECT_EQ(a.getProperty(AUDR, fourcc("cmap"), size, map.data(), nullptr), 0);
    return map;
  }

  std::shared_ptr<kvdev::AudioDevice> dev;
  std::unique_ptr<SeqGrab> grabber;
  int logId = 0;
  std::mutex lock;
  std::vector<std::string> logged;
  // Taken when the fixture is constructed, which happens on the thread that runs the test body.
  const std::thread::id testThread = std::this_thread::get_id();
  std::vector<Post> posted;
  // Declared last so that it is destroyed first: members go in reverse order, and the observer
  // must be gone before the mutex and vector it uses.
  appkit::ObserverToken noteToken;
};

// Packs property descriptions back to back as raw bytes, 20 for each item, so two items give 40.
// Callers cut or pad the result to get lengths that are not a multiple of 20.
std::vector<uint8_t> descriptions(std::initializer_list<std::pair<const char*, uint32_t>> items)
{
  std::vector<uint8_t> out;
  for (auto& [code, flags] : items) {
    ComponentPropertyInfo info{fourcc("audr"), 0, 0, 4, flags};
    info.propID = fourcc(std::string_view(code, 4));
    const auto* p = reinterpret_cast<const uint8_t*>(&info);
    out.insert(out.end(), p, p + 20);
  }
  return out;
}

TEST_F(SGAudioTest, PropertyListWalkTakesWholeDescriptionsWithTheListenerFlag)
{
  auto two = descriptions({{"frmt", 0x10a}, {"used", 0x108}});
  // 19 bytes: not even one description.
  EXPECT_TRUE(SGAudio::listenedProperties({two.data(), 19}).empty());
  // 20 bytes: one.
  EXPECT_EQ(SGAudio::listenedProperties({two.data(), 20}).size(), 1u);
  // 45 bytes: two descriptions and 5 stray bytes.
  auto padded = two;
  // Bytes 40 to 44 are filled with 0xff, so reading them as the start of a third description would
  // not look like harmless zeros.
  padded.resize(45, 0xff);
  const auto got = SGAudio::listenedProperties(padded);
  const std::vector<std::pair<OSType, OSType>> expect = {{AUDR, fourcc("frmt")},
                                                         {AUDR, fourcc("used")}};
  EXPECT_EQ(got, expect);
  // A description without the flag gets no listener.
  auto mixed = descriptions({{"frmt", 0x0a}, {"used", 0x108}});
  mixed.resize(45);
  EXPECT_EQ(SGAudio::listenedProperties(mixed),
            (std::vector<std::pair<OSType, OSType>>{{AUDR, fourcc("used")}}));
}

TEST_F(SGAudioTest, NewTrackRecordsAndPreviewsEveryChannelOfAnEightChannelDevice)
{
  // Set before the track is created, because the expected default map has one entry for each
  // channel the device has at that moment.
  ASSERT_EQ(dev->setRecordFormat(canonicalFloatFormat(48000, 8)), 0);
  auto track = SGChan::create<SGAudio>(grabber.get());
  ASSERT_TRUE(track);
  // 3 is record (1) plus preview (2).
  EXPECT_EQ(track->usage(), 3);
  EXPECT_EQ(mapOf(*track), (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_TRUE(track->doInitFXUnits());
  EXPECT_EQ(track->fxUnitsCount(), 0u);
  ASSERT_EQ(grabber->channels().size(), 1u);
  EXPECT_EQ(grabber->channels()[0].get(), track.get());
  EXPECT_EQ(track->channelType(), fourcc("audi"));
  EXPECT_TRUE(track->isAudioChannel());
  EXPECT_FALSE(track->isVideoChannel());
  // The platform channel's refcon holds the address of the track object, so the pointer is cast to
  // long for the comparison.
  long ref = 0;
  SGGetChannelRefCon(track->chanComponent(), &ref);
  EXPECT_EQ(ref, long(reinterpret_cast<intptr_t>(track.get())));
}

TEST_F(SGAudioTest, AdoptedChannelKeepsItsMapAndGetsUsage3)
{
  ASSERT_EQ(dev->setRecordFormat(canonicalFloatFormat(48000, 8)), 0);
  SGChannel existing = nullptr;
  // Made directly on the grabber's component, without a track object, and then given a map and a
  // usage that differ from the defaults. Adoption must keep the first and replace the second.
  ASSERT_EQ(SGNewChannel(grabber->seqGrabComponent(), SGAudioMediaType, &existing), 0);
  const int32_t map[2] = {6, 2};
  ASSERT_EQ(QTSetComponentProperty(existing, AUDR, fourcc("cmap"), 8, map), 0);
  ASSERT_EQ(SGSetChannelUsage(existing, 1), 0);
  auto track = SGChan::create<SGAudio>(grabber.get(), existing);
  ASSERT_TRUE(track);
  EXPECT_EQ(track->chanComponent(), existing);
  EXPECT_EQ(mapOf(*track), (std::vector<int32_t>{6, 2}));
  EXPECT_EQ(track->usage(), 3);
}

// What each change posts, and which changes make the effects chain reconfigure itself.
TEST_F(SGAudioTest, EveryChangeOfTheTablePostsItsNotification)
{
  auto track = SGChan::create<SGAudio>(grabber.get());
  ASSERT_TRUE(track);
  struct Row {
    const char* cls;
    const char* id;
    const char* name;
    // Whether the change must set the track's flag to rebuild its effects units. Only the record
    // device dying or changing its stream format does so; the same changes on the preview device
    // do not.
    bool initFX;
  } rows[] = {
      {"audr", "aliv", SGAudioRecordDeviceDiedNotification, true},
      {"audr", "hogg", SGAudioRecordDeviceHoggedChangedNotification, false},
      {"audr", "used", SGAudioRecordDeviceInUseChangedNotification, false},
      {"audr", "frmt", SGAudioRecordDeviceStreamFormatChangedNotification, true},
      {"audr", "#frm", SGAudioRecordDeviceStreamFormatListChangedNotification, false},
      {"audr", "inpt", SGAudioRecordDeviceInputSelectionNotification, false},
      {"audr", "#inp", SGAudioRecordDeviceInputListChangedNotification, false},
      {"audp", "aliv", SGAudioPreviewDeviceDiedNotification, false},
      {"audp", "hogg", SGAudioPreviewDeviceHoggedChangedNotification, false},
      {"audp", "used", SGAudioPreviewDeviceInUseChangedNotification, false},
      {"audp", "frmt", SGAudioPreviewDeviceStreamFormatChangedNotification, false},
      {"audp", "#frm", SGAudioPreviewDeviceStreamFormatListChangedNotification, false},
      {"audp", "otpt", SGAudioPreviewDeviceOutputSelectionChangedNotification, false},
      {"audp", "#otp", SGAudioPreviewDeviceOutputListChangedNotification, false},
      {"audo", "frmt", SGAudioOutputStreamFormatChangedNotification, false},
      {"audo", "#dva", SGAudioDeviceListChangedNotification, false},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(std::string(r.cls) + "/" + r.id);
    clearSeen();
    // Has to be reset for each row: a new track starts with the flag set, and an earlier row may
    // have set it again.
    track->setDoInitFXUnits(false);
    const OSType cls = fourcc(std::string_view(r.cls, 4));
    const OSType id = fourcc(std::string_view(r.id, 4));
    track->notifyOfChangeInPropClass(cls, id);
    // Comparing whole lists also catches a second or a stray notification, not just a missing one.
    EXPECT_EQ(names(), std::vector<std::string>{r.name});
    EXPECT_EQ(track->doInitFXUnits(), r.initFX);
    const auto seen = caused();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0].object, track.get());
    // Locked only after names() and caused() have returned, since both take this mutex. It is
    // released at the end of each pass, before clearSeen() needs it.
    std::lock_guard g(lock);
    EXPECT_TRUE(logged.empty());
  }
}

TEST_F(SGAudioTest, RealChangesReachTheTrackThroughItsListeners)
{
  auto track = SGChan::create<SGAudio>(grabber.get());
  ASSERT_TRUE(track);
  clearSeen();
  track->setDoInitFXUnits(false);
  // Differs from the fixture's 48000 Hz and two channels in both rate and count, so setting it is
  // a real change. Nothing here calls notifyOfChangeInPropClass(); the post has to come from the
  // track's own listeners.
  const auto recFormat = canonicalFloatFormat(44100, 4);
  ASSERT_EQ(track->setProperty(AUDR, fourcc("frmt"), 40, &recFormat), 0);
  EXPECT_EQ(names(), std::vector<std::string>{SGAudioRecordDeviceStreamFormatChangedNotification});
  EXPECT_TRUE(track->doInitFXUnits());

  clearSeen();
  track->setDoInitFXUnits(false);
  const auto prevFormat = canonicalFloatFormat(96000, 2);
  ASSERT_EQ(track->setProperty(AUDP, fourcc("frmt"), 40, &prevFormat), 0);
  EXPECT_EQ(names(), std::vector<std::string>{SGAudioPreviewDeviceStreamFormatChangedNotification});
  EXPECT_FALSE(track->doInitFXUnits());

  // A change made on the device by someone else, on another thread.
  clearSeen();
  // The join makes sure the change has finished before the posts are read. caused() drops posts
  // from other threads only for the device list, so this one is kept.
  std::thread t([&] { dev->selectInput(kvdev::kSyntheticInputSilence); });
  t.join();
  EXPECT_EQ(names(), std::vector<std::string>{SGAudioRecordDeviceInputSelectionNotification});
  // Puts the tones back, because the device comes from a process-wide registry and TearDown does
  // not restore its input.
  dev->selectInput(kvdev::kSyntheticInputTones);
}

TEST_F(SGAudioTest, UnknownPropertiesGoToTheSystemLogAndPostNothing)
{
  auto track = SGChan::create<SGAudio>(grabber.get());
  ASSERT_TRUE(track);
  clearSeen();
  // The first two ids are valid in the other device class, so the lookup must depend on class and
  // id together. "mgan" is a real property of its class but has no notification, and the last pair
  // has an unknown class, which is logged in a different form.
  track->notifyOfChangeInPropClass(AUDR, fourcc("otpt"));
  track->notifyOfChangeInPropClass(AUDP, fourcc("inpt"));
  track->notifyOfChangeInPropClass(AUDO, fourcc("mgan"));
  track->notifyOfChangeInPropClass(fourcc("abcd"), fourcc("wxyz"));
  EXPECT_TRUE(names().empty());
  std::lock_guard g(lock);
  EXPECT_EQ(logged,
            (std::vector<std::string>{"Unknown SGAudioRecordDevice property (otpt)",
                                      "Unknown SGAudioPreviewDevice property (inpt)",
                                      "Unknown SGAudio property (mgan)",
                                      "[SGAudio] Unknown property class (abcd), id (wxyz)"}));
}

TEST_F(SGAudioTest, DeviceListsNoneVersusEmptyAndCapabilities)
{
  auto track = SGChan::create<SGAudio>(grabber.get());
  ASSERT_TRUE(track);
  // A null result means the list could not be read, which callers must tell apart from a list with
  // no devices.
  auto all = track->deviceList();
  ASSERT_TRUE(all);
  auto rec = track->recordCapableDeviceList();
  auto prev = track->previewCapableDeviceList();
  ASSERT_TRUE(rec && prev);
  auto has = [](const AudioDictionaryArray& a, const std::string& uid) {
    for (auto& d : a)
      if (dictString(d, kAudioDeviceKeyUID) == uid)
        return true;
    return false;
  };
  EXPECT_TRUE(has(*rec, "synthetic:0"));
  EXPECT_FALSE(has(*rec, "synthetic:1")); // the silent output cannot record
  EXPECT_TRUE(has(*prev, "synthetic:1"));
  EXPECT_LE(rec->size(), all->size());

  // Unreadable: none for all three, not an empty list.
  kvfault::arm("QTGetComponentProperty", ioErr, AUDO, fourcc("#dva"), 3);
  EXPECT_EQ(track->deviceList(), nullptr);
  EXPECT_EQ(track->recordCapableDeviceList(), nullptr);
  EXPECT_EQ(track->previewCapableDeviceList(), nullptr);
}

TEST_F(SGAudioTest, SummaryNamesTheRecordDevice)
{
  auto track = SGChan::create<SGAudio>(grabber.get());
  ASSERT_TRUE(track);
  char expect[128];
  std::snprintf(expect, sizeof expect, "[%p] SGAudio: Kestrova Test Signal",
                static_cast<const void*>(track.get()));
  EXPECT_EQ(track->summaryString(), expect);
  // The name is looked up on each call and not cached: the same track that just gave the device
  // name gives "(null)" once the device cannot be read.
  kvfault::arm("QTGetComponentProperty", ioErr, AUDR, fourcc("deva"));
  std::snprintf(expect, sizeof expect, "[%p] SGAudio: (null)",
                static_cast<const void*>(track.get()));
  EXPECT_EQ(track->summaryString(), expect);
}

TEST_F(SGAudioTest, FailedCreationLogsAndGivesNone)
{
  testing::internal::CaptureStderr();
  kvfault::arm("SGNewChannel", noDeviceForChannel);
  EXPECT_EQ(SGChan::create<SGAudio>(grabber.get()), nullptr);
  // This fails a later step than the fault above: the platform channel already exists when its
  // refcon is set, so creation has something to undo.
  kvfault::arm("SGSetChannelRefCon", badSGChannel);
  EXPECT_EQ(SGChan::create<SGAudio>(grabber.get()), nullptr);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("SGAudio.cpp:"), std::string::npos);
  // -9400 is noDeviceForChannel from the first attempt and -9406 is badSGChannel from the second,
  // so each failure must log its own status.
  EXPECT_NE(err.find(":-[SGAudio initWithSeqGrab:] ### Err -9400"), std::string::npos);
  EXPECT_NE(err.find(":-[SGAudio initWithSeqGrab:] ### Err -9406"), std::string::npos);
  EXPECT_TRUE(grabber->channels().empty());
  // The platform channel made before the refcon failed went with the track.
  EXPECT_EQ(SGGetIndChannel(grabber->seqGrabComponent(), 1, nullptr, nullptr), badSGChannel);
  EXPECT_EQ(SGChan::create<SGAudio>(nullptr), nullptr);
}

TEST_F(SGAudioTest, TrackInAGrabberPreviewIsHeardAndItsLevelsMove)
{
  auto track = SGChan::create<SGAudio>(grabber.get());
  ASSERT_TRUE(track);
  auto synth = std::dynamic_pointer_cast<kvdev::SyntheticAudioDevice>(dev);
  // Zeroed first, so that any output frames counted later come from this preview.
  synth->resetOutputCounters();
  const uint8_t on = 1;
  ASSERT_EQ(track->setProperty(AUDR, fourcc("lmet"), 1, &on), 0);
  ASSERT_EQ(grabber->preview(), 0);
  EXPECT_EQ(track->usage(), 7); // preview adds play-during-record to a previewing channel
  // Polls because the levels rise only once audio is flowing. A failed read counts as not ready
  // yet, and the 8 bytes are one float for each of the two channels.
  ASSERT_TRUE(spinUntil([&] {
    float levels[2];
    return track->getProperty(AUDR, fourcc("aplv"), 8, levels, nullptr) == 0 && levels[0] > -20;
  }));
  EXPECT_TRUE(spinUntil([&] { return synth->outputFrames() > 0; }));
  ASSERT_EQ(grabber->stop(), 0);
  // Stopping takes back the bit that preview added: 7 without 4 is 3.
  EXPECT_EQ(track->usage(), 3);
}

} // namespace

namespace {

// A whole setup saved and applied again re-creates the audio track, adopting the platform
// channel with everything it had.
TEST_F(SGAudioTest, SnapshotRecreatesTheTrackWithItsChannelSettings)
{
  // Must come before setSettings(), which needs a registered maker to build an SGAudio for the
  // restored channel; the dynamic_cast below checks that it did.
  SGAudio::registerTrackMaker();
  ASSERT_EQ(dev->setRecordFormat(canonicalFloatFormat(48000, 8)), 0);
  auto track = SGChan::create<SGAudio>(grabber.get());
  ASSERT_TRUE(track);
  const int32_t map[3] = {7, 0, 4};
  ASSERT_EQ(track->setProperty(AUDR, fourcc("cmap"), 12, map), 0);
  const float gain = 0.2f;
  ASSERT_EQ(track->setProperty(AUDO, fourcc("mgan"), 4, &gain), 0);
  // 5 is record (1) plus play-during-record (4), with preview left out, so the final 7 shows both
  // that adoption added preview and that the saved 4 survived.
  track->setUsage(5);
  // Drops only the test's reference. The grabber's channel list keeps the track alive, so the
  // snapshot still includes it.
  track.reset();
  const auto snapshot = grabber->settings();
  ASSERT_TRUE(snapshot);
  // With the device cut to two channels, a map of 7, 0, 4 cannot be a fresh default and must have
  // come from the snapshot.
  ASSERT_EQ(dev->setRecordFormat(canonicalFloatFormat(48000, 2)), 0);

  auto other = SeqGrab::create();
  ASSERT_TRUE(other);
  ASSERT_EQ(other->setSettings(*snapshot), 0);
  ASSERT_EQ(other->channels().size(), 1u);
  auto* again = dynamic_cast<SGAudio*>(other->channels()[0].get());
  ASSERT_TRUE(again);
  EXPECT_EQ(mapOf(*again), (std::vector<int32_t>{7, 0, 4}));
  float g = 0;
  ASSERT_EQ(again->getProperty(AUDO, fourcc("mgan"), 4, &g, nullptr), 0);
  EXPECT_FLOAT_EQ(g, 0.2f);
  // Adoption gives record and preview, and keeps the play-while-recording bit: 3 | 4.
  EXPECT_EQ(again->usage(), 7);
  other.reset();
}

} // namespace
