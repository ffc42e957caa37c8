// The platform grabber component on its own: channels, runs, data references.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <functional>
#include <thread>
#include <vector>

#include "Base/FaultSwitch.h"
#include "Movies/Audio/AudioChannel.h"
#include "Movies/ChannelComponent.h"
#include "Movies/SequenceGrabber.h"
#include "TestChannels.h"

namespace {

// Each test gets a grabber of its own, opened and initialised in SetUp once the test channel type
// is registered, so that SGNewChannel can find that type.
class GrabberComponent : public testing::Test {
protected:
  void SetUp() override
  {
    kvtest::registerTestChannelType();
    ASSERT_EQ(OpenADefaultComponent(SeqGrabComponentType, 0, &sg), 0);
    ASSERT_EQ(SGInitialize(sg), 0);
  }
  void TearDown() override
  {
    // Cleared before the close, so that a fault a test left armed is neither met by CloseComponent
    // nor carried into the next test.
    kvfault::clear();
    CloseComponent(sg);
  }
  SeqGrabComponent sg = nullptr;
};

TEST_F(GrabberComponent, ChannelsAreIndexedFromOneInOrder)
{
  SGChannel a = nullptr, b = nullptr;
  ASSERT_EQ(SGNewChannel(sg, kvtest::kTestMediaType, &a), 0);
  ASSERT_EQ(SGNewChannel(sg, kvtest::kTestMediaType, &b), 0);
  SGChannel got = nullptr;
  OSType type = 0;
  EXPECT_EQ(SGGetIndChannel(sg, 1, &got, &type), 0);
  EXPECT_EQ(got, a);
  EXPECT_EQ(type, kvtest::kTestMediaType);
  EXPECT_EQ(SGGetIndChannel(sg, 2, &got, &type), 0);
  EXPECT_EQ(got, b);
  EXPECT_NE(SGGetIndChannel(sg, 3, &got, &type), 0);
  EXPECT_NE(SGGetIndChannel(sg, 0, &got, &type), 0);
  // Indices close up after a disposal: b moves from 2 to 1. The old pointer a is then refused as
  // no channel of this grabber.
  EXPECT_EQ(SGDisposeChannel(sg, a), 0);
  EXPECT_EQ(SGGetIndChannel(sg, 1, &got, &type), 0);
  EXPECT_EQ(got, b);
  EXPECT_EQ(SGDisposeChannel(sg, a), badSGChannel);
}

TEST_F(GrabberComponent, UnknownMediaTypeHasNoChannel)
{
  // A junk value that is not null, so the null seen below must have been written by the failing
  // call.
  SGChannel c = reinterpret_cast<SGChannel>(1);
  EXPECT_EQ(SGNewChannel(sg, fourcc("zzzz"), &c), noDeviceForChannel);
  EXPECT_EQ(c, nullptr);
}

TEST_F(GrabberComponent, UsageFlagsAndRefConAreKept)
{
  SGChannel c = nullptr;
  ASSERT_EQ(SGNewChannel(sg, kvtest::kTestMediaType, &c), 0);
  long v = 0;
  EXPECT_EQ(SGSetChannelUsage(c, 7), 0);
  EXPECT_EQ(SGGetChannelUsage(c, &v), 0);
  EXPECT_EQ(v, 7);
  EXPECT_EQ(SGSetChannelPlayFlags(c, 512), 0);
  EXPECT_EQ(SGGetChannelPlayFlags(c, &v), 0);
  EXPECT_EQ(v, 512);
  EXPECT_EQ(SGSetChannelRefCon(c, 1234), 0);
  EXPECT_EQ(SGGetChannelRefCon(c, &v), 0);
  EXPECT_EQ(v, 1234);
  // The two bad arguments are told apart: a missing channel gives badSGChannel, a missing result
  // pointer paramErr.
  EXPECT_EQ(SGGetChannelUsage(nullptr, &v), badSGChannel);
  EXPECT_EQ(SGGetChannelUsage(c, nullptr), paramErr);
}

TEST_F(GrabberComponent, RunStartsIdlesAndStopsEveryChannel)
{
  SGChannel c = nullptr;
  ASSERT_EQ(SGNewChannel(sg, kvtest::kTestMediaType, &c), 0);
  auto* t = static_cast<kvtest::TestPlatformChannel*>(c);
  // With seqGrabDontMakeMovie the run can start without a file, so a null data reference is
  // accepted here.
  ASSERT_EQ(SGSetDataRef(sg, nullptr, 0, seqGrabDontMakeMovie), 0);
  ASSERT_EQ(SGStartRecord(sg), 0);
  EXPECT_TRUE(SGIsRunning(sg));
  EXPECT_EQ(SGStartRecord(sg), cantDoThatInCurrentMode);
  EXPECT_EQ(SGIdle(sg), 0);
  EXPECT_EQ(SGIdle(sg), 0);
  // Neither 0 nor 1, so a call that left the result unwritten would show.
  uint8_t paused = 9;
  EXPECT_EQ(SGPause(sg, 1), 0);
  EXPECT_EQ(SGGetPause(sg, &paused), 0);
  EXPECT_EQ(paused, 1);
  EXPECT_EQ(SGPause(sg, 0), 0);
  EXPECT_EQ(SGGetPause(sg, &paused), 0);
  EXPECT_EQ(paused, 0);
  // A channel's failing idle comes out of SGIdle as it is, but the run is not ended by it: SGStop
  // still has the channel to stop.
  t->idleStatus = deviceGone;
  EXPECT_EQ(SGIdle(sg), deviceGone);
  EXPECT_EQ(SGStop(sg), 0);
  EXPECT_FALSE(SGIsRunning(sg));
  EXPECT_EQ(t->starts, 1);
  // Two clean idles and the one that returned deviceGone. The refused second SGStartRecord left
  // the starts at 1.
  EXPECT_EQ(t->idles, 3);
  EXPECT_EQ(t->stops, 1);
  EXPECT_EQ(SGStop(sg), 0); // already stopped
  EXPECT_EQ(t->stops, 1);
}

TEST_F(GrabberComponent, RecordingNeedsAFileAndAWriter)
{
  // To disk without a path is refused when the data reference is set.
  EXPECT_EQ(SGSetDataRef(sg, nullptr, 0, seqGrabToDisk), paramErr);
  Handle ref = nullptr;
  OSType type = 0;
  ASSERT_EQ(QTNewDataReferenceFromFullPathCFString("/tmp/kv-none.mov", kQTNativeDefaultPathStyle, 0,
                                                   &ref, &type),
            0);
  // Holds the handle across the ASSERT below, which leaves the test at once when it fails.
  HandleOwner owner(ref);
  ASSERT_EQ(SGSetDataRef(sg, ref, type, seqGrabToDisk | seqGrabAppendToFile), 0);
  std::string path;
  long flags = 0;
  EXPECT_EQ(SGGetDataRef(sg, &path, &flags), 0);
  EXPECT_EQ(path, "/tmp/kv-none.mov");
  EXPECT_EQ(flags, seqGrabToDisk | seqGrabAppendToFile);
}

TEST_F(GrabberComponent, MaximumRecordTimeRoundTrips)
{
  uint32_t ticks = 1;
  EXPECT_EQ(SGSetMaximumRecordTime(sg, 600), 0);
  EXPECT_EQ(SGGetMaximumRecordTime(sg, &ticks), 0);
  EXPECT_EQ(ticks, 600u);
}

TEST(DataReference, PathsThatCannotBecomeOne)
{
  struct Case {
    std::string path;
    OSErr expected;
  };
  // The embedded null needs the explicit length 8; built from the literal alone, the string would
  // end at "/tmp/a" and be a good path. Both overlong cases are a single name beyond NAME_MAX,
  // hence the same bdNamErr.
  const Case cases[] = {
      {"", fnfErr},
      {"relative/take.mov", paramErr},
      {std::string("/tmp/a\0b", 8), paramErr},
      {"/" + std::string(NAME_MAX + 1, 'x'), bdNamErr},
      {"/" + std::string(PATH_MAX, 'x'), bdNamErr},
      {"/tmp/KV capture.mov", 0},
      {"/tmp/ünïcode take.mov", 0},
  };
  for (const Case& c : cases) {
    // Starts as junk so that the failing cases prove the handle is set to null, not merely left
    // alone.
    Handle h = reinterpret_cast<Handle>(1);
    OSType type = 0;
    EXPECT_EQ(QTNewDataReferenceFromFullPathCFString(c.path, kQTNativeDefaultPathStyle, 0, &h,
                                                     &type),
              c.expected)
        << c.path.substr(0, 40);
    if (c.expected == 0) {
      EXPECT_EQ(dataReferencePath(h), c.path);
      EXPECT_EQ(type, AliasDataHandlerSubType);
      DisposeHandle(h);
    } else {
      EXPECT_EQ(h, nullptr);
    }
  }
  Handle h = nullptr;
  OSType type = 0;
  // The path is a good one here; the path style of 0 is what gets refused.
  EXPECT_EQ(QTNewDataReferenceFromFullPathCFString("/tmp/x", 0, 0, &h, &type), paramErr);
}

} // namespace

// What a device captured during a pause is left out of the take by its capture time,
// whenever it was handed over, and the rest keeps its place on the run clock. At 1000
// frames a second (a frame a millisecond), from a start at 0, paused 1.0-1.5 s and
// 2.0-2.2 s, and in the last case paused again since 3.0 s.
TEST(RunContext, PartsCapturedWhileRunningKeepTheirRunTime)
{
  // A stretch of the buffer to keep: its first frame counted from the buffer's start, its length,
  // and its place on the run clock, which leaves out the pauses before it.
  struct Part {
    uint32_t first, frames;
    double runMs;
  };
  struct Case {
    const char* what;
    double captureMs;
    uint32_t frames;
    bool pausedSince3s;
    std::vector<Part> parts;
  };
  // Across both pauses: the buffer spans 1400 to 2400 ms. Frames 0-99 fall in the first pause;
  // frame 100, at 1500, lands at 1500 - 500 = 1000 and 500 frames follow up to 2000. Frame 800, at
  // 2200, lands at 2200 - 700 = 1500, with 200 left.
  const Case cases[] = {
      {"before every pause", 100, 200, false, {{0, 200, 100}}},
      {"captured before the start", -50, 100, false, {{0, 100, -50}}},
      {"into and out of the first pause", 900, 800, false, {{0, 100, 900}, {600, 200, 1000}}},
      {"inside a pause", 1100, 300, false, {}},
      {"across both pauses", 1400, 1000, false, {{100, 500, 1000}, {800, 200, 1500}}},
      {"after both pauses", 2500, 100, false, {{0, 100, 1800}}},
      {"half a frame before a pause ends", 1499.5, 2, false, {{1, 1, 1000.5}}},
      {"into the pause that goes on", 2900, 300, true, {{0, 100, 2200}}},
      {"inside the pause that goes on", 3100, 100, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SGRunContext run;
    run.startNs = 0;
    run.pauses = {{1'000'000'000, 1'500'000'000}, {2'000'000'000, 2'200'000'000}};
    // The sum of the finished pauses, 500 + 200 ms, which must agree with the list. A pause still
    // going on is in neither; paused and pauseStartNs carry it.
    run.pausedNs = 700'000'000;
    run.paused = c.pausedSince3s;
    run.pauseStartNs = c.pausedSince3s ? 3'000'000'000 : 0;
    std::vector<Part> got;
    run.forEachRunningPart(int64_t(c.captureMs * 1e6), c.frames, 1000,
                           [&](uint32_t first, uint32_t frames, int64_t runNs) {
                             // Rounds to a tenth of a millisecond, enough to keep the 1000.5 case
                             // while dropping stray nanoseconds.
                             got.push_back({first, frames, std::round(double(runNs) / 1e5) / 10});
                           });
    EXPECT_EQ(got.size(), c.parts.size());
    // The shorter count bounds the loop, so a wrong number of parts is reported without reading
    // past either list.
    for (size_t i = 0; i < std::min(got.size(), c.parts.size()); ++i) {
      EXPECT_EQ(got[i].first, c.parts[i].first) << "part " << i;
      EXPECT_EQ(got[i].frames, c.parts[i].frames) << "part " << i;
      EXPECT_DOUBLE_EQ(got[i].runMs, c.parts[i].runMs) << "part " << i;
    }
  }
}

// The grabber's and the channels' calls are main-thread only, and say so when they are not.
using GrabberComponentDeathTest = GrabberComponent;
TEST_F(GrabberComponentDeathTest, CallsFromAnotherThreadAbortNamingTheCall)
{
  // In this style the child process runs the test again from its start up to the death check,
  // instead of going on from a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  SGChannel test = nullptr;
  ASSERT_EQ(SGNewChannel(sg, kvtest::kTestMediaType, &test), 0);
  setAudioChannelDefaultDevices("synthetic:0", "synthetic:0");
  SGChannel audio = nullptr;
  ASSERT_EQ(SGNewChannel(sg, SGAudioMediaType, &audio), 0);
  long usage = 0;
  std::vector<uint8_t> bytes;
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* where; // the function the line names
  };
  const Case cases[] = {
      {"SGIdle", [&] { SGIdle(sg); }, "SGIdle"},
      {"SGNewChannel", [&] { SGNewChannel(sg, kvtest::kTestMediaType, &test); }, "SGNewChannel"},
      {"SGGetChannelUsage", [&] { SGGetChannelUsage(test, &usage); }, "SGGetChannelUsage"},
      {"an audio channel's settings", [&] { audio->getSettings(bytes); },
       "AudioChannel::getSettings"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Passing here first shows that the thread, not the call, causes the abort below. The
    // SGNewChannel case also replaces test, so the usage case after it asks the newer channel.
    c.call(); // on the main thread: fine
    // The thread is made inside the statement, so it exists only in the child that is meant to
    // die.
    EXPECT_DEATH(std::thread(c.call).join(),
                 std::string(c.where) + ".*### thread rule: main thread only");
  }
  // Set through a free function and not on the grabber, so closing the grabber in TearDown would
  // not undo it.
  setAudioChannelDefaultDevices("", "");
}
