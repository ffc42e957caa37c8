// Takes from a PulseAudio server that dies, freezes or restarts under them. The audio
// channels use the process's one device registry, so each case runs in a child process of
// its own whose registry reaches a server of its own (kvtest::PrivatePulseServer): the
// server is killed, frozen or restarted mid-take or mid-preview, the take keeps its length
// with silence from the loss, and the next take records the server's sine again.
#include <signal.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <fstream>

#include "ChildProcess.h"
#include "LiveTakeSupport.h"

using namespace kvtest;

namespace {

constexpr const char* kSine = "pulse:kv_sine";
constexpr double kSineHz = 440;
// The sine as the file has it, within 0.1 %: the capture clock follows the server's own
// timing, so the two seconds this source hands over at a time do not bend the pitch.
constexpr double kSineSlackHz = 0.001 * kSineHz;
constexpr const char* kChildMode = "KV_PULSE_LOSS_MODE";

// A private pipewire-pulse with its PipeWire and WirePlumber (scripts/test-servers), for
// one child. Frozen, only the Pulse server stops: the graph runs on, as on a desktop whose
// pipewire-pulse hangs.
class PrivatePipeWirePulse {
public:
  ~PrivatePipeWirePulse()
  {
    if (mStarted)
      runShell("'" + script() + "' stop '" + mDir.path().string() + "' >/dev/null 2>&1");
  }
  bool start()
  {
    std::string env;
    mStarted = runShell("KV_TEST_SERVER_LIFETIME=600 '" + script() + "' start '" +
                            mDir.path().string() + "' 2>/dev/null",
                        &env) == 0;
    const std::string key = "KV_TEST_PIPEWIRE_PULSE_SERVER=";
    const size_t at = env.find(key);
    if (!mStarted || at == std::string::npos)
      return false;
    mServer = env.substr(at + key.size());
    mServer = mServer.substr(0, mServer.find_first_of("\r\n"));
    std::ifstream pid(mDir.path() / "pipewire-pulse.pid");
    pid >> mLeader;
    return mLeader > 0 && !mServer.empty();
  }
  const std::string& server() const { return mServer; }
  void freeze() { ::kill(-mLeader, SIGSTOP); }
  void thaw() { ::kill(-mLeader, SIGCONT); }

private:
  static std::string script()
  {
    return std::string(KV_SOURCE_DIR) + "/scripts/test-servers/pipewire-pulse";
  }
  TempDir mDir;
  bool mStarted = false;
  std::string mServer;
  int mLeader = -1;
};

class PulseLossChild : public LiveTake {
protected:
  void SetUp() override
  {
    const char* mode = std::getenv(kChildMode);
    if (!mode)
      GTEST_SKIP() << "only run as the child of PulseServerLossTake";
    mMode = mode;
    // "pw..." modes run on a private pipewire-pulse.
    mPipeWire = mMode.rfind("pw", 0) == 0;
    if (mPipeWire)
      mMode = mMode.substr(2);
    if (mPipeWire) {
      ASSERT_TRUE(pwServer.start()) << "the private pipewire-pulse did not start";
    } else {
      ASSERT_TRUE(server.start()) << "the private server did not start";
    }
    // Before the registry is first built: its Pulse backend reaches this server only.
    setenv("PULSE_SERVER", (mPipeWire ? pwServer.server() : server.server()).c_str(), 1);
    LiveTake::SetUp();
    if (HasFatalFailure())
      return;
    setAudioChannelDefaultDevices(kSine, "synthetic:1");
  }

  bool alive(const std::shared_ptr<SGAudio>& a) const
  {
    uint32_t v = 0;
    return a->getProperty(fourcc("audr"), fourcc("aliv"), 4, &v, nullptr) == 0 && v != 0;
  }
  // Kills or freezes the server, as the mode says.
  void lose()
  {
    if (mMode == "freeze")
      server.freeze();
    else
      server.kill();
  }
  // Brings it back: thawed, or started again on the same socket.
  void bringBack()
  {
    if (mMode == "freeze")
      server.thaw();
    else
      ASSERT_TRUE(server.start()) << "the server did not start again";
  }
  // A plain take of `ms` after the device is back: the sine all along, as long as the
  // picture, nothing lost.
  void expectCleanTake(const std::shared_ptr<SGAudio>& a, const std::string& path)
  {
    // Four seconds: the sine source hands over two seconds at a time, and the capture
    // stamps its first block as captured before the take began (what is captured before
    // the start is left out), so the second block is the first the take surely holds.
    const double wall = record(path, {{Segment::Record, 4000}});
    std::string lost = "?";
    EXPECT_EQ(SGGetChannelLostDevice(a->chanComponent(), &lost), 0);
    EXPECT_EQ(lost, "") << "the next take lost its device too";
    const auto m = probeMovie(path, true);
    ASSERT_TRUE(m.opened) << m.error;
    const ProbedTrack* v = m.video();
    ASSERT_TRUE(v);
    // The take ends at the stop, which a loaded machine may make a little late.
    EXPECT_GE(v->end, wall - kFrame) << "the next take's picture";
    EXPECT_LE(v->end, wall + recordCallSeconds + 0.1) << "the next take's picture";
    const auto sound = m.audio();
    ASSERT_EQ(sound.size(), 1u);
    // After a restart the sine source's first two-second block can come before the
    // stream's first timing report: it is still placed where it was captured.
    EXPECT_NEAR(sound[0]->end, v->end, kFrame) << "the next take's sound against its picture";
    ASSERT_EQ(sound[0]->decoded.size(), 1u);
    const auto& x = sound[0]->decoded[0];
    ASSERT_GT(x.size(), size_t(3.8 * 48000));
    const auto sig = analyseChannel(x, 48000, size_t(2.3 * 48000), size_t(1.4 * 48000));
    EXPECT_NEAR(sig.toneHz, kSineHz, kSineSlackHz) << "the next take records the server's sine";
    EXPECT_GT(sig.levelDb, -40) << "the next take records the server's sine";
  }

  // The sine's track with a picture, recording into `path` from `startNs` on.
  void startTake(const std::string& path, std::shared_ptr<SGAudio>& a, int64_t& startNs)
  {
    ASSERT_TRUE(addVideo());
    a = addAudio(pcmOut(16, false, false, 1), {0});
    ASSERT_TRUE(a);
    ASSERT_TRUE(spinUntil([&] { return alive(a); }, 5000));
    ASSERT_EQ(sg->setCapturePath(path, 0x201), 0);
    recordCalledNs = steadyNowNs();
    ASSERT_EQ(sg->record(), 0);
    startNs = steadyNowNs();
    recordCallSeconds = double(startNs - recordCalledNs) / 1e9;
  }

  void freezeServer() { mPipeWire ? pwServer.freeze() : server.freeze(); }
  void thawServer() { mPipeWire ? pwServer.thaw() : server.thaw(); }

  PrivatePulseServer server;
  PrivatePipeWirePulse pwServer;
  bool mPipeWire = false;
  std::string mMode;
};

// Lost mid-take: within about a second the track's device reads not alive, the take goes
// on to the stop, its sound track is as long as the picture (and the Record-to-Stop time)
// with the sine until the loss and silence from it, and the channel says from when. Back
// again, the next take records the sine.
TEST_F(PulseLossChild, Take)
{
  if (mMode == "preview" || mMode.rfind("thaw", 0) == 0)
    GTEST_SKIP() << "the preview and thaw cases are PulseLossChild.Preview and .FreezeAndRun";
  std::shared_ptr<SGAudio> a;
  int64_t startNs = 0;
  const std::string path = dir.file("lost.mov");
  startTake(path, a, startNs);
  if (HasFatalFailure())
    return;
  // Three seconds in: the sine source hands over two seconds at a time and its first block
  // may be stamped before the take began, so its second block is in the take for sure.
  spinFor(3000);
  const int64_t lossNs = steadyNowNs();
  lose();
  const bool lostInTime = spinUntil([&] { return !alive(a); }, 3000);
  const int64_t noticedNs = steadyNowNs();
  ASSERT_TRUE(lostInTime) << "the track's device never read as lost";
  std::fprintf(stderr, "measured %s: device lost %.3f s after the loss\n", mMode.c_str(),
               double(noticedNs - lossNs) / 1e9);
  // Frozen, the source's sound runs out first: it hands over up to two seconds at a time.
  EXPECT_LT(noticedNs - lossNs, (mMode == "freeze" ? 3'600'000'000 : 1'000'000'000));
  spinFor(2500); // the rest of the take: past what the source handed over before the loss
  const int64_t stopNs = steadyNowNs();
  EXPECT_EQ(sg->stop(), 0);
  const double wall = double(stopNs - startNs) / 1e9;

  std::string lost;
  EXPECT_EQ(SGGetChannelLostDevice(a->chanComponent(), &lost), 0);
  EXPECT_FALSE(lost.empty()) << "the take's lost device is not named";
  int64_t fromNs = -1;
  EXPECT_EQ(SGGetChannelLostDeviceTime(a->chanComponent(), &fromNs), 0);
  const double lossAt = double(lossNs - startNs) / 1e9;
  // Dated where the sound that reached the file ends. The source hands over two seconds at
  // a time, stamped as captured: the last block before the loss ends up to a block either
  // side of it.
  EXPECT_GT(double(fromNs) / 1e9, lossAt - 2.1) << "the loss is dated where the sound ended";
  EXPECT_LT(double(fromNs) / 1e9, lossAt + 2.1) << "the loss is dated where the sound ended";

  const auto m = probeMovie(path, true);
  ASSERT_TRUE(m.opened) << m.error;
  const ProbedTrack* v = m.video();
  ASSERT_TRUE(v);
  EXPECT_GE(v->end, wall - kFrame) << "the picture";
  EXPECT_LE(v->end, wall + recordCallSeconds + 0.1) << "the picture";
  const auto sound = m.audio();
  ASSERT_EQ(sound.size(), 1u);
  EXPECT_GT(sound[0]->packets, 0);
  EXPECT_NEAR(sound[0]->end, v->end, kFrame) << "the sound track keeps its length";
  ASSERT_EQ(sound[0]->decoded.size(), 1u);
  const auto& x = sound[0]->decoded[0];
  ASSERT_GT(x.size(), size_t((double(fromNs) / 1e9 + 0.3) * 48000));
  const double soundUntil = std::min(lossAt, double(fromNs) / 1e9) - 0.1;
  ASSERT_GT(soundUntil, 0.8) << "too little sound before the loss to measure";
  const auto before =
      analyseChannel(x, 48000, size_t(0.3 * 48000), size_t((soundUntil - 0.3) * 48000));
  EXPECT_NEAR(before.toneHz, kSineHz, kSineSlackHz) << "the sine until the loss";
  float peak = 0;
  for (size_t i = size_t((double(fromNs) / 1e9 + 0.1) * 48000); i < x.size(); ++i)
    peak = std::max(peak, std::fabs(x[i]));
  EXPECT_LT(peak, 1e-3f) << "silence from the loss on";
  std::fprintf(stderr,
               "measured %s: take %.3f s, picture %.3f s, sound %.3f s, silence from %.3f s\n",
               mMode.c_str(), wall, v->end, sound[0]->end, double(fromNs) / 1e9);

  const int64_t backNs = steadyNowNs();
  bringBack();
  ASSERT_TRUE(spinUntil([&] { return alive(a); }, 10000)) << "the device is never found again";
  std::fprintf(stderr, "measured %s: found %.3f s after the server came back\n", mMode.c_str(),
               double(steadyNowNs() - backNs) / 1e9);
  expectCleanTake(a, dir.file("again.mov"));
}

// Frozen mid-take for the mode's milliseconds ("thaw6000"), then running again before the
// Stop: a loss and a recovery in that take. The sound comes back into the same track after
// the freeze and is there to the end, every window of it the sine; a freeze long enough
// for the device to read lost (past a second) is named and counted as a loss; the next
// take is exact.
TEST_F(PulseLossChild, FreezeAndRun)
{
  if (mMode.rfind("thaw", 0) != 0)
    GTEST_SKIP() << "only the thaw cases";
  const int freezeMs = std::atoi(mMode.c_str() + 4);
  std::shared_ptr<SGAudio> a;
  int64_t startNs = 0;
  const std::string path = dir.file("thawed.mov");
  startTake(path, a, startNs);
  if (HasFatalFailure())
    return;
  spinFor(3000);
  const int64_t freezeNs = steadyNowNs();
  freezeServer();
  spinFor(freezeMs);
  thawServer();
  const int64_t thawNs = steadyNowNs();
  const bool longFreeze = freezeMs > 1500;
  if (longFreeze) {
    EXPECT_TRUE(spinUntil([&] { return alive(a); }, 5000)) << "the device is not found again";
  }
  // Past what the source hands over at a time (two seconds, late by more than one).
  spinFor(6000);
  const uint64_t gaps = sg->recordStatistics().audioGaps;
  const int64_t stopNs = steadyNowNs();
  EXPECT_EQ(sg->stop(), 0);
  const double wall = double(stopNs - startNs) / 1e9;
  std::string lost;
  EXPECT_EQ(SGGetChannelLostDevice(a->chanComponent(), &lost), 0);
  if (longFreeze) {
    EXPECT_FALSE(lost.empty()) << "a freeze of " << freezeMs << " ms is not named as a loss";
    EXPECT_GE(gaps, 1u) << "the loss is not counted";
  }

  const auto m = probeMovie(path, true);
  ASSERT_TRUE(m.opened) << m.error;
  const ProbedTrack* v = m.video();
  ASSERT_TRUE(v);
  const auto sound = m.audio();
  ASSERT_EQ(sound.size(), 1u);
  EXPECT_NEAR(sound[0]->end, v->end, kFrame) << "the sound track keeps its length";
  ASSERT_EQ(sound[0]->decoded.size(), 1u);
  const auto& x = sound[0]->decoded[0];
  const double freezeAt = double(freezeNs - startNs) / 1e9, thawAt = double(thawNs - startNs) / 1e9;
  // The last four seconds before the Stop were captured well after the thaw.
  const double from = std::max(thawAt + 1.0, wall - 4.5), until = wall - 0.5;
  ASSERT_GT(double(x.size()) / 48000, until);
  const auto after = analyseChannel(x, 48000, size_t(from * 48000), size_t((until - from) * 48000));
  EXPECT_NEAR(after.toneHz, kSineHz, kSineSlackHz) << "the sine after the freeze";
  EXPECT_GT(after.levelDb, -40) << "no sound after the freeze: the track stayed lost";
  // Every 100 ms window after the freeze holds the sine.
  std::string silent;
  for (double t = from; t + 0.1 <= until; t += 0.1) {
    float peak = 0;
    for (size_t i = size_t(t * 48000); i < size_t((t + 0.1) * 48000); ++i)
      peak = std::max(peak, std::fabs(x[i]));
    if (peak < 0.01f)
      silent += " " + std::to_string(t).substr(0, 5);
  }
  EXPECT_TRUE(silent.empty()) << "silent windows after the freeze at" << silent;
  std::fprintf(stderr,
               "measured %s: take %.3f s, frozen %.3f-%.3f s, sound %.3f s, picture %.3f s, "
               "gaps %llu, lost \"%s\", sine after %.2f Hz at %.1f dB\n",
               mMode.c_str(), wall, freezeAt, thawAt, sound[0]->end, v->end,
               (unsigned long long)gaps, lost.c_str(), after.toneHz, after.levelDb);
  expectCleanTake(a, dir.file("after-thaw.mov"));
}

// Lost while previewing, found again when the server is back: the next take, without a
// relaunch, records the sine.
TEST_F(PulseLossChild, Preview)
{
  if (mMode != "preview")
    GTEST_SKIP() << "the take cases are PulseLossChild.Take";
  ASSERT_TRUE(addVideo());
  auto a = addAudio(pcmOut(16, false, false, 1), {0});
  ASSERT_TRUE(a);
  ASSERT_TRUE(spinUntil([&] { return alive(a); }, 5000));
  ASSERT_EQ(a->setProperty(fourcc("audr"), fourcc("lmet"), 1, "\1"), 0);
  ASSERT_EQ(sg->preview(), 0);
  auto level = [&] {
    float db = -1000;
    a->getProperty(fourcc("audr"), fourcc("aplv"), 4, &db, nullptr);
    return db;
  };
  ASSERT_TRUE(spinUntil([&] { return level() > -40; }, 5000)) << "the preview meters the sine";
  server.kill();
  ASSERT_TRUE(spinUntil([&] { return !alive(a); }, 1500)) << "not lost within a second";
  auto* path = dynamic_cast<AudioChannel*>(a->chanComponent());
  ASSERT_TRUE(path);
  const uint64_t buffersAtLoss = path->pathStats().buffers;
  ASSERT_TRUE(server.start());
  ASSERT_TRUE(spinUntil([&] { return alive(a); }, 10000)) << "the device is never found again";
  // The preview still running picks the device up again by itself: sound goes through
  // the path again, and the meter shows the sine.
  EXPECT_TRUE(spinUntil([&] { return path->pathStats().buffers > buffersAtLoss + 50; }, 5000))
      << "the running preview does not hear the server again";
  EXPECT_TRUE(spinUntil([&] { return level() > -40; }, 5000)) << level();
  EXPECT_EQ(sg->stop(), 0);
  expectCleanTake(a, dir.file("after-preview.mov"));
}

class PulseServerLossTake : public ::testing::TestWithParam<const char*> {};

// Each case in its own process, bounded in time; the child's failures are its own output.
void recordThroughTheLossInAChild(const std::string& mode)
{
  REQUIRE_PULSE();
  const bool thaw = mode.rfind("thaw", 0) == 0 || mode.rfind("pwthaw", 0) == 0;
  const std::string test = mode == "preview" ? "PulseLossChild.Preview"
                           : thaw            ? "PulseLossChild.FreezeAndRun"
                                             : "PulseLossChild.Take";
  if (mode.rfind("pw", 0) == 0)
    KV_REQUIRE_PULSE_SERVER(PulseServerKind::PipeWirePulse);
  TempDir reports;
  const std::string report = reports.file("child.json");
  const pid_t pid = spawnSelf(test, {std::string(kChildMode) + "=" + mode}, report);
  ASSERT_GT(pid, 0);
  int status = 0;
  bool ended = false;
  spinUntil([&] { return ended = ended || waitpid(pid, &status, WNOHANG) == pid; }, 90000);
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(ended) << "the child did not finish within 90 s";
  ASSERT_TRUE(WIFEXITED(status)) << "the child crashed: " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's test failed (its output is above)";
  std::string why;
  EXPECT_TRUE(childTestPassed(report, test, &why)) << why;
}

TEST_P(PulseServerLossTake, ChildRecordsThroughTheLossAndAfterIt)
{
  recordThroughTheLossInAChild(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Modes, PulseServerLossTake,
                         ::testing::Values("kill", "freeze", "preview", "thaw500", "thaw6000"),
                         [](const auto& p) { return std::string(p.param); });

// Open fault, off until mended (run it with --gtest_also_run_disabled_tests): a record
// stream that lives through a 6 s freeze of pipewire-pulse may deliver a burst after the
// thaw and then nothing for good while it still reads ready, and a stream opened within
// about a second of the thaw never starts. The take itself is right, but the stopped
// capture is kept for the next take, which then stays silent about half the time on a
// loaded machine.
TEST(PulseServerLossTakeOpen, DISABLED_PipeWirePulseThawAndTheNextTake)
{
  recordThroughTheLossInAChild("pwthaw6000");
}

} // namespace
