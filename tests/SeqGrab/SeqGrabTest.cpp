// The grabber's state machine, delegate contract, usages, capture path and idle timer,
// against the real platform grabber.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "Base/FaultSwitch.h"
#include "SeqGrab.h"
#include "TestChannels.h"
#include "TestSupport.h"

using kvtest::TestAudioTrack;
using kvtest::TestVideoTrack;

namespace {

// Counts stop notices and photographs the grabber from inside the callback, since a check made
// after stop() returns could not tell whether the flags and usages were already settled when the
// delegate was called. The fixture below hands it a raw pointer to a fresh grabber for each test;
// tests then drive runs with preview, record and stop and compare the counters, often after arming
// a platform call to fail.
struct CountingDelegate : SeqGrabDelegate {
  void sequenceGrabberStopped() override
  {
    ++stops;
    // Without a grabber the delegate only counts.
    if (grabber) {
      flagsClearedAtCall = grabber->isStopped();
      // Only the latest stop is kept, one usage per channel in the order of the grabber's list.
      usagesAtCall.clear();
      for (auto& c : grabber->channels())
        usagesAtCall.push_back(c->usage());
    }
  }
  SeqGrab* grabber = nullptr;
  int stops = 0;
  bool flagsClearedAtCall = false;
  std::vector<int32_t> usagesAtCall;
};

class SeqGrabTest : public testing::Test {
protected:
  void SetUp() override
  {
    kvtest::registerTestChannelType();
    sg = SeqGrab::create();
    // A fatal failure here makes gtest skip the test body, so the tests can use sg without
    // checking it.
    ASSERT_TRUE(sg);
    delegate.grabber = sg.get();
    sg->setDelegate(&delegate);
  }
  void TearDown() override
  {
    // Armed faults are not tied to the grabber, so one that a test left unused would otherwise
    // fail a call in the next test.
    kvfault::clear();
    // The grabber was given the delegate's bare address, and the delegate, declared last, is
    // destroyed first. Dropping the grabber here ends it while the delegate still exists.
    sg.reset();
  }
  std::unique_ptr<SeqGrab> sg;
  CountingDelegate delegate;
};

TEST_F(SeqGrabTest, StopWhenStoppedDoesNothing)
{
  EXPECT_TRUE(sg->isStopped());
  EXPECT_EQ(sg->stop(), 0);
  EXPECT_EQ(delegate.stops, 0);
}

TEST_F(SeqGrabTest, PreviewAndRecordAreIdempotent)
{
  TestAudioTrack::create<TestAudioTrack>(sg.get());
  ASSERT_EQ(sg->preview(), 0);
  EXPECT_TRUE(sg->isPreviewing());
  auto timer = sg->currentTimer();
  EXPECT_EQ(sg->preview(), 0);
  // The same timer and no stop notice show that the second preview left the run alone instead of
  // restarting it.
  EXPECT_EQ(sg->currentTimer(), timer);
  EXPECT_EQ(delegate.stops, 0);
  EXPECT_EQ(sg->stop(), 0);
  EXPECT_EQ(delegate.stops, 1);
  EXPECT_TRUE(delegate.flagsClearedAtCall);
}

TEST_F(SeqGrabTest, RecordWhilePreviewingStopsOnceRestoresUsagesAndKeepsOneTimer)
{
  auto audio = TestAudioTrack::create<TestAudioTrack>(sg.get());
  auto video = TestVideoTrack::create<TestVideoTrack>(sg.get());
  audio->setUsage(3);
  video->setUsage(1);
  ASSERT_EQ(sg->preview(), 0);
  // Preview turned 3 into 7 by adding 4; the stop inside record() has to take that back.
  EXPECT_EQ(audio->usage(), 7);
  auto previewTimer = sg->currentTimer();
  ASSERT_TRUE(previewTimer);

  // The data reference of the preview (no movie) is still in force: the run writes nothing.
  ASSERT_EQ(sg->record(), 0);
  // Going from preview to recording passes through one real stop, so the delegate hears of it
  // exactly once.
  EXPECT_EQ(delegate.stops, 1);
  // Audio comes first because it was created first. It already reads 3 instead of 7, so usages are
  // restored before the delegate is called.
  EXPECT_EQ(delegate.usagesAtCall, (std::vector<int32_t>{3, 1}));
  EXPECT_TRUE(sg->isRecording());
  EXPECT_FALSE(sg->isPreviewing());
  EXPECT_EQ(audio->usage(), 3);
  // The preview's timer is gone; exactly one live timer.
  EXPECT_FALSE(previewTimer->isValid());
  ASSERT_TRUE(sg->currentTimer());
  EXPECT_TRUE(sg->currentTimer()->isValid());
  // Recording again during a recording is a no-op: no second stop is counted.
  EXPECT_EQ(sg->record(), 0);
  EXPECT_EQ(delegate.stops, 1);
}

TEST_F(SeqGrabTest, PreviewUsageRoundTrip)
{
  struct Case {
    bool audio;
    int32_t before;
    int32_t during;
  };
  // For audio, the bit worth 4 follows the bit worth 2 during a preview: 3 (1+2) gains it and
  // becomes 7, 5 (1+4) has no 2 and drops to 1, while 7 and 1 already agree. Video usages pass
  // through unchanged, even 5.
  const Case cases[] = {
      {true, 3, 7}, {true, 5, 1}, {true, 7, 7}, {true, 1, 1}, {false, 3, 3}, {false, 5, 5},
  };
  for (const Case& c : cases) {
    std::shared_ptr<SGChan> track;
    if (c.audio)
      track = TestAudioTrack::create<TestAudioTrack>(sg.get());
    else
      track = TestVideoTrack::create<TestVideoTrack>(sg.get());
    ASSERT_TRUE(track);
    track->setUsage(c.before);
    ASSERT_EQ(sg->preview(), 0);
    EXPECT_EQ(track->usage(), c.during) << (c.audio ? "audio " : "video ") << c.before;
    ASSERT_EQ(sg->stop(), 0);
    EXPECT_EQ(track->usage(), c.before);
    // Leaves the list empty again, so each case previews with its own track alone.
    sg->removeChannel(track.get());
  }
}

TEST_F(SeqGrabTest, CapturePathFlagsOnARealFile)
{
  kvtest::TempDir dir;
  const std::string path = dir.file("take.mov");
  // The temporary stream closes at the end of the statement, so all 15 bytes are in the file
  // before its size is read.
  auto writeJunk = [&] { std::ofstream(path) << "an earlier take"; };
  auto size = [&] { return std::filesystem::file_size(path); };

  writeJunk();
  ASSERT_EQ(sg->setCapturePath(path, 0x201), 0);
  EXPECT_EQ(size(), 0u);
  EXPECT_EQ(sg->captureFlags(), 0x201);
  long passed = 0;
  std::string refPath;
  SGGetDataRef(sg->seqGrabComponent(), &refPath, &passed);
  // The platform receives the caller's flags with 8 added (0x201 + 8 = 0x209), while
  // captureFlags() still answers with the 0x201 that was asked for.
  EXPECT_EQ(passed, 0x209);
  EXPECT_EQ(refPath, path);

  // These leave the 15 bytes in place and reach the platform unaltered: 0x209 already carries the
  // 8, and 32 and 0x220 lack the lowest bit that 0x201 has.
  for (int32_t flags : {0x209, 32, 0x220}) {
    writeJunk();
    ASSERT_EQ(sg->setCapturePath(path, flags), 0);
    EXPECT_EQ(size(), 15u) << std::hex << flags;
    SGGetDataRef(sg->seqGrabComponent(), &refPath, &passed);
    EXPECT_EQ(passed, flags);
  }

  // A new file is created empty.
  const std::string fresh = dir.file("fresh.mov");
  ASSERT_EQ(sg->setCapturePath(fresh, 0x201), 0);
  EXPECT_TRUE(std::filesystem::exists(fresh));
}

TEST_F(SeqGrabTest, BadCapturePathLeavesThePreviousOne)
{
  kvtest::TempDir dir;
  const std::string good = dir.file("good.mov");
  ASSERT_EQ(sg->setCapturePath(good, 0x209), 0);
  // gtest allows one stderr capture at a time, so each capture has to be closed by
  // GetCapturedStderr before another begins.
  testing::internal::CaptureStderr();
  EXPECT_EQ(sg->setCapturePath(std::string("not/absolute.mov"), 0x201), paramErr);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("SeqGrab.cpp:"), std::string::npos);
  EXPECT_NE(log.find(":-[SeqGrab setCapturePath:flags:] ### Err -50\n"), std::string::npos);
  EXPECT_EQ(sg->capturePath(), good);
  EXPECT_EQ(sg->captureFlags(), 0x209);
  long passed = 0;
  std::string refPath;
  // The platform is asked as well, since the refused path must not have replaced its data
  // reference either.
  SGGetDataRef(sg->seqGrabComponent(), &refPath, &passed);
  EXPECT_EQ(refPath, good);
}

TEST_F(SeqGrabTest, IdleRateChoice)
{
  // Audio only, no rate asked: 10 per second.
  auto audio = TestAudioTrack::create<TestAudioTrack>(sg.get());
  // No run is needed to look at the rate. The timer is started again after each change below, and
  // the new one is inspected.
  sg->startTimer();
  EXPECT_DOUBLE_EQ(sg->currentTimer()->interval(), 0.1);
  EXPECT_EQ(sg->currentTimer()->modes(), appkit::kCommonRunLoopModes);
  // With a video channel: 30.
  auto video = TestVideoTrack::create<TestVideoTrack>(sg.get());
  sg->startTimer();
  EXPECT_DOUBLE_EQ(sg->currentTimer()->interval(), 1.0 / 30);
  // Asked for 50.
  sg->setIdleFrequency(50);
  sg->startTimer();
  // An asked rate wins over the video default of 30: 1/50 s is 0.02.
  EXPECT_DOUBLE_EQ(sg->currentTimer()->interval(), 0.02);
  EXPECT_EQ(sg->idleFrequency(), 50u);
}

TEST_F(SeqGrabTest, IdleTimerDrivesThePlatformAndEndsAfterStop)
{
  auto audio = TestAudioTrack::create<TestAudioTrack>(sg.get());
  // At 200 per second ticks are 5 ms apart, so the three awaited below come quickly.
  sg->setIdleFrequency(200);
  ASSERT_EQ(sg->preview(), 0);
  EXPECT_TRUE(kvtest::spinUntil([&] { return audio->platform()->idles >= 3; }));
  auto timer = sg->currentTimer();
  ASSERT_EQ(sg->stop(), 0);
  // The timer may outlive stop() for a moment, so its end is awaited before the count is read; a
  // late tick would otherwise spoil the comparison.
  EXPECT_TRUE(kvtest::spinUntil([&] { return !timer->isValid(); }));
  const int idles = audio->platform()->idles;
  kvtest::spinFor(30);
  EXPECT_EQ(audio->platform()->idles, idles);
}

// With no tracks a preview has nothing to pump: no timer (so no wake-ups) until a track
// comes, and none again once the last one goes. A recording keeps its timer: it checks
// the movie's length limit and the writer's status.
TEST_F(SeqGrabTest, IdleTimerRunsOnlyWhileThereAreTracks)
{
  sg->setIdleFrequency(200);
  ASSERT_EQ(sg->preview(), 0);
  EXPECT_TRUE(sg->isPreviewing());
  EXPECT_FALSE(sg->currentTimer());
  ASSERT_EQ(sg->stop(), 0);

  auto audio = TestAudioTrack::create<TestAudioTrack>(sg.get());
  auto video = TestVideoTrack::create<TestVideoTrack>(sg.get());
  ASSERT_TRUE(audio && video);
  EXPECT_FALSE(sg->currentTimer()); // stopped: a new track starts nothing
  ASSERT_EQ(sg->preview(), 0);
  auto timer = sg->currentTimer();
  ASSERT_TRUE(timer);
  EXPECT_TRUE(kvtest::spinUntil([&] { return audio->platform()->idles >= 3; }));

  // The last track going mid-preview takes the timer with it.
  sg->removeChannel(video.get());
  // One track is still left, so the very same timer carries on.
  EXPECT_EQ(sg->currentTimer(), timer);
  EXPECT_TRUE(timer->isValid());
  sg->removeChannel(audio.get());
  // Checked without spinning: removing the last track ends the timer at once, unlike after a stop.
  EXPECT_FALSE(timer->isValid());
  EXPECT_FALSE(sg->currentTimer());
  EXPECT_TRUE(sg->isPreviewing());
  // The local pointer keeps the track alive after it left the list, so its idle counter can still
  // be read.
  const int idles = audio->platform()->idles;
  kvtest::spinFor(30);
  EXPECT_EQ(audio->platform()->idles, idles);
  ASSERT_EQ(sg->stop(), 0);

  // Recording without tracks still idles.
  ASSERT_EQ(sg->record(), 0);
  ASSERT_TRUE(sg->currentTimer());
  EXPECT_TRUE(sg->currentTimer()->isValid());
  ASSERT_EQ(sg->stop(), 0);
}

TEST_F(SeqGrabTest, IdleFailureEndsTheRunThroughStop)
{
  auto audio = TestAudioTrack::create<TestAudioTrack>(sg.get());
  sg->setIdleFrequency(200);
  ASSERT_EQ(sg->preview(), 0);
  audio->platform()->idleStatus = deviceGone;
  // The bad status is only seen at a later idle tick, so the run loop has to turn before the run
  // ends by itself.
  EXPECT_TRUE(kvtest::spinUntil([&] { return sg->isStopped(); }));
  EXPECT_EQ(delegate.stops, 1);
}

TEST_F(SeqGrabTest, FailedStartLeavesTheGrabberStopped)
{
  auto audio = TestAudioTrack::create<TestAudioTrack>(sg.get());
  audio->setUsage(3);
  kvfault::arm("SGStartRecord", notEnoughDiskSpaceToGrab);
  testing::internal::CaptureStderr();
  EXPECT_EQ(sg->preview(), notEnoughDiskSpaceToGrab);
  EXPECT_NE(testing::internal::GetCapturedStderr().find(":-[SeqGrab preview] ### Err -9404\n"),
            std::string::npos);
  EXPECT_TRUE(sg->isStopped());
  // The preview's usage change stays until the next preview saves and a stop restores.
  EXPECT_EQ(audio->usage(), 7);

  // A fault armed with the default count fails a single call, and preview() has used up the first
  // one.
  kvfault::arm("SGStartRecord", notEnoughDiskSpaceToGrab);
  testing::internal::CaptureStderr();
  EXPECT_EQ(sg->record(), notEnoughDiskSpaceToGrab);
  EXPECT_NE(testing::internal::GetCapturedStderr().find(":-[SeqGrab record] ### Err -9404\n"),
            std::string::npos);
  EXPECT_TRUE(sg->isStopped());
  // Neither run ever began, so there was no stop to report.
  EXPECT_EQ(delegate.stops, 0);
}

// A stop the platform refuses once is tried again: the run ends, the delegate is told,
// and the first status comes back (and stays readable for the delegate).
TEST_F(SeqGrabTest, RefusedStopIsTriedAgainAndTheRunEnds)
{
  auto audio = TestAudioTrack::create<TestAudioTrack>(sg.get());
  sg->setIdleFrequency(200);
  ASSERT_EQ(sg->preview(), 0);
  // Fails only the first SGStop; the second try within the same stop() gets through.
  kvfault::arm("SGStop", cantDoThatInCurrentMode);
  testing::internal::CaptureStderr();
  EXPECT_EQ(sg->stop(), cantDoThatInCurrentMode);
  EXPECT_NE(testing::internal::GetCapturedStderr().find(":-[SeqGrab stop] ### Err -9402\n"),
            std::string::npos);
  EXPECT_TRUE(sg->isStopped());
  // The platform itself has ended its run, not just the wrapper's flags.
  EXPECT_FALSE(SGIsRunning(sg->seqGrabComponent()));
  EXPECT_EQ(delegate.stops, 1);
  EXPECT_EQ(sg->lastStopStatus(), cantDoThatInCurrentMode);
}

// A platform that will not end its run at all: the flags stay as they are (the run goes
// on), nobody is told of a stop that did not happen, and the timer ends.
TEST_F(SeqGrabTest, StopRefusedTwiceKeepsTheRunFlagsButTheTimerEnds)
{
  auto audio = TestAudioTrack::create<TestAudioTrack>(sg.get());
  sg->setIdleFrequency(200);
  ASSERT_EQ(sg->preview(), 0);
  auto timer = sg->currentTimer();
  // The last argument makes the fault hit two calls, which covers both tries of one stop().
  kvfault::arm("SGStop", cantDoThatInCurrentMode, 0, 0, 2);
  testing::internal::CaptureStderr();
  EXPECT_EQ(sg->stop(), cantDoThatInCurrentMode);
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(sg->isPreviewing());
  EXPECT_EQ(delegate.stops, 0);
  EXPECT_TRUE(kvtest::spinUntil([&] { return !timer->isValid(); }));
  // Both faults are spent, so this stop succeeds, tells the delegate and replaces the earlier
  // status with 0.
  EXPECT_EQ(sg->stop(), 0);
  EXPECT_EQ(delegate.stops, 1);
  EXPECT_EQ(sg->lastStopStatus(), 0);
}

TEST_F(SeqGrabTest, PauseLivesInThePlatformGrabber)
{
  EXPECT_FALSE(sg->isPaused());
  kvfault::arm("SGGetPause", -1);
  EXPECT_FALSE(sg->isPaused()); // stopped: the platform is not asked
  // The fault would have been used up by a call, so finding it still armed proves that SGGetPause
  // was not reached.
  EXPECT_TRUE(kvfault::anyArmed());
  kvfault::clear();

  EXPECT_EQ(sg->pause(), 0); // stopped: nothing to pause
  auto audio = TestAudioTrack::create<TestAudioTrack>(sg.get());
  ASSERT_EQ(sg->preview(), 0);
  ASSERT_EQ(sg->pause(), 0);
  EXPECT_TRUE(sg->isPaused());
  EXPECT_TRUE(sg->isPreviewing());
  ASSERT_EQ(sg->resume(), 0);
  EXPECT_FALSE(sg->isPaused());
  ASSERT_EQ(sg->pause(), 0);
  kvfault::arm("SGGetPause", -1);
  // The platform is in fact paused here; only the reading fails.
  EXPECT_FALSE(sg->isPaused()); // a failed read is "not paused"
  kvfault::arm("SGPause", -9402);
  testing::internal::CaptureStderr();
  EXPECT_EQ(sg->resume(), -9402);
  EXPECT_NE(testing::internal::GetCapturedStderr().find(":-[SeqGrab resume] ### Err -9402\n"),
            std::string::npos);
  // The refused resume left the run paused, and a stop must still end it.
  ASSERT_EQ(sg->stop(), 0);
  EXPECT_FALSE(sg->isPaused());
}

TEST_F(SeqGrabTest, ChannelListOwnsTracks)
{
  auto audio = TestAudioTrack::create<TestAudioTrack>(sg.get());
  ASSERT_EQ(sg->channels().size(), 1u);
  // create() already listed the track, and adding it again makes no duplicate.
  sg->addChannel(audio);
  EXPECT_EQ(sg->channels().size(), 1u);
  std::weak_ptr<TestAudioTrack> weak = audio;
  SGChannel platform = audio->chanComponent();
  audio.reset();
  EXPECT_FALSE(weak.expired()); // the list holds it
  // The locked temporary lives until the end of this statement, so the raw pointer stays valid
  // during the call; after it the last owner is gone.
  sg->removeChannel(weak.lock().get());
  EXPECT_TRUE(weak.expired());
  // Its platform channel went with it.
  SGChannel c = nullptr;
  // Platform channels are counted from 1, so an error for index 1 means that none is left.
  EXPECT_NE(SGGetIndChannel(sg->seqGrabComponent(), 1, &c, nullptr), 0);
  (void)platform;
}

TEST_F(SeqGrabTest, ChannelBaseAnswers)
{
  EXPECT_EQ(TestAudioTrack::create<TestAudioTrack>(nullptr), nullptr);
  // Overrides nothing but the setup, so the answers checked below come from the base class.
  struct Plain : SGChan {
    using SGChan::SGChan;
    bool initWithSeqGrab() override
    {
      if (!SGChan::initWithSeqGrab())
        return false;
      SGNewChannel(mSG->seqGrabComponent(), kvtest::kTestMediaType, &mChan);
      // shared_from_this() needs an owning shared_ptr to exist already, so this can run only once
      // create() holds the object, never in a constructor.
      mSG->addChannel(shared_from_this());
      return true;
    }
  };
  auto plain = SGChan::create<Plain>(sg.get());
  ASSERT_TRUE(plain);
  // The base answers 0 even though its platform channel was made with a real media type.
  EXPECT_EQ(plain->channelType(), 0u);
  EXPECT_FALSE(plain->isAudioChannel());
  EXPECT_FALSE(plain->isVideoChannel());
  EXPECT_EQ(plain->summaryString(), "(implemented by sub-classes)");
  EXPECT_EQ(plain->grabber(), sg.get());
  EXPECT_EQ(plain->setPreviewFlags(256), 0);
  EXPECT_EQ(plain->previewFlags(), 256);
  kvfault::arm("SGGetChannelPlayFlags", -50);
  // A failed read gives 0, not the 256 stored just before.
  EXPECT_EQ(plain->previewFlags(), 0);
  EXPECT_EQ(plain->showSettingsDialog(), 0);
}

TEST_F(SeqGrabTest, AdoptingAnExistingPlatformChannel)
{
  SGChannel existing = nullptr;
  ASSERT_EQ(SGNewChannel(sg->seqGrabComponent(), kvtest::kTestMediaType, &existing), 0);
  auto track = TestAudioTrack::create<TestAudioTrack>(sg.get(), existing);
  ASSERT_TRUE(track);
  EXPECT_EQ(track->chanComponent(), existing);
  SGChannel second = nullptr;
  // No channel at index 2: the track took over the existing one instead of opening its own.
  EXPECT_NE(SGGetIndChannel(sg->seqGrabComponent(), 2, &second, nullptr), 0);
}

// Stands outside the fixture, whose setup demands a grabber that opens; hence it registers the
// channel type and clears the faults itself.
TEST(SeqGrabInit, GrabberThatCannotOpenOrInitialise)
{
  kvtest::registerTestChannelType();
  for (const char* op : {"OpenADefaultComponent", "SGInitialize"}) {
    kvfault::arm(op, couldntGetRequiredComponent);
    testing::internal::CaptureStderr();
    EXPECT_EQ(SeqGrab::create(), nullptr) << op;
    EXPECT_NE(testing::internal::GetCapturedStderr().find(":-[SeqGrab init] ### Err -9405\n"),
              std::string::npos);
    kvfault::clear();
  }
}

TEST_F(SeqGrabTest, MaxRecordTimeRoundsToTicks)
{
  uint32_t ticks = 0;
  ASSERT_EQ(sg->setMaxRecordTime(1.5f), 0);
  SGGetMaximumRecordTime(sg->seqGrabComponent(), &ticks);
  // A tick is 1/60 s: 1.5 × 60 = 90.
  EXPECT_EQ(ticks, 90u);
  ASSERT_EQ(sg->setMaxRecordTime(0.01f), 0);
  SGGetMaximumRecordTime(sg->seqGrabComponent(), &ticks);
  // 0.01 × 60 = 0.6 becomes 1. Cutting it down to 0 would mean no limit at all.
  EXPECT_EQ(ticks, 1u);
  // Every stop puts it back to no limit.
  auto audio = TestAudioTrack::create<TestAudioTrack>(sg.get());
  ASSERT_EQ(sg->preview(), 0);
  // Set during the run, this is 600 ticks, so the 0 read after the stop can only come from the
  // stop.
  ASSERT_EQ(sg->setMaxRecordTime(10), 0);
  ASSERT_EQ(sg->stop(), 0);
  SGGetMaximumRecordTime(sg->seqGrabComponent(), &ticks);
  EXPECT_EQ(ticks, 0u);
}

} // namespace
