// The PulseAudio backend when its server dies, freezes or restarts: each test runs a
// server of its own (kvtest::PrivatePulseServer) and does to it what a crash, a SIGSTOP or
// a restart on the same socket would, while the backend captures its sine source.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <vector>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "Devices/AudioDevice.h"
#include "Devices/Pulse/PulseAudio.h"
#include "Devices/Pulse/PulseDevice.h"
#include "Devices/Pulse/PulseRequest.h"
#include "Signal.h"
#include "TestSupport.h"

using namespace kvdev;
using namespace std::chrono_literals;

namespace {

constexpr const char* kSine = "pulse:kv_sine"; // the private server's 440 Hz source
constexpr double kSineHz = 440;

// Registry events, with when each came.
class Timeline {
public:
  explicit Timeline(AudioDeviceRegistry& r) : mRegistry(r)
  {
    mId = r.addObserver([this](const std::string& uid, AudioDeviceEvent e) {
      std::lock_guard lock(mLock);
      mSeen.push_back({uid, e, steadyNowNs()});
      mWake.notify_all();
    });
  }
  ~Timeline() { mRegistry.removeObserver(mId); }
  // The time of the first such event at or after `sinceNs`, or -1 after `t`.
  int64_t waitFor(const std::string& uid, AudioDeviceEvent e, int64_t sinceNs,
                  std::chrono::milliseconds t)
  {
    std::unique_lock lock(mLock);
    int64_t at = -1;
    mWake.wait_for(lock, t, [&] {
      for (auto& s : mSeen)
        if (s.uid == uid && s.event == e && s.atNs >= sinceNs) {
          at = s.atNs;
          return true;
        }
      return false;
    });
    return at;
  }

private:
  struct Seen {
    std::string uid;
    AudioDeviceEvent event;
    int64_t atNs;
  };
  AudioDeviceRegistry& mRegistry;
  int mId = 0;
  std::mutex mLock;
  std::condition_variable mWake;
  std::vector<Seen> mSeen;
};

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds t)
{
  return kvtest::pollUntil(done, t, 5ms);
}

double seconds(int64_t ns) { return double(ns) / 1e9; }

class PulseServerLoss : public ::testing::Test {
protected:
  void SetUp() override
  {
    REQUIRE_PULSE();
    ASSERT_TRUE(server.start()) << "the private server did not start";
    {
      // Only the first connection sees this; the backend must find the same server again
      // after a restart with the environment put back.
      kvtest::ScopedEnv env("PULSE_SERVER", server.server().c_str());
      auto b = makePulseAudioBackend(registry, 5000);
      ASSERT_TRUE(b);
      backend = b.get();
      registry.addBackend(std::move(b));
    }
    timeline = std::make_unique<Timeline>(registry);
    ASSERT_TRUE(waitUntil([&] { return alive(); }, 5s));
  }
  void TearDown() override
  {
    if (device)
      device->stopInput();
    device.reset();
    timeline.reset();
  }

  bool alive() const
  {
    for (auto& d : registry.devices())
      if (d.uid == kSine)
        return d.alive;
    return false;
  }
  // Starts capture of the sine source into `cap` and waits for its first second.
  bool capture(kvtest::Capture& cap)
  {
    if (!device)
      device = registry.open(kSine);
    if (!device)
      return false;
    cap.channels = device->info().recordFormat.mChannelsPerFrame;
    if (device->startInput(&kvtest::Capture::proc, &cap, 480) != noErr)
      return false;
    return waitUntil([&] { return cap.frames.load() >= 48000; }, 10s);
  }
  // The tone is the source's: strong at 440 Hz and nothing much beside it, over the last
  // half second captured.
  static void expectSine(const kvtest::Capture& cap, const char* what)
  {
    const size_t frames = cap.used.load() / cap.channels;
    ASSERT_GE(frames, 24000u) << what;
    const size_t first = frames - 24000;
    const double at =
        kvtest::toneAmplitude(cap.samples.data(), cap.channels, 0, first, 24000, kSineHz, 48000);
    const double off = kvtest::toneAmplitude(cap.samples.data(), cap.channels, 0, first, 24000,
                                             kSineHz * 1.5, 48000);
    EXPECT_GT(at, 0.01) << what;
    EXPECT_LT(off, at / 20) << what;
  }

  // Captures live as long as the fixture: the input is stopped in TearDown, before them.
  kvtest::Capture& newCapture(size_t samples)
  {
    captures.push_back(std::make_unique<kvtest::Capture>(samples));
    return *captures.back();
  }

  kvtest::PrivatePulseServer server;
  std::vector<std::unique_ptr<kvtest::Capture>> captures;
  AudioDeviceRegistry registry;
  PulseAudioBackend* backend = nullptr;
  std::unique_ptr<Timeline> timeline;
  std::shared_ptr<AudioDevice> device;
};

// Killed mid-capture: the device is lost at once; a server started again on the same socket
// is found by itself, after attempts that wait longer and longer (no busy loop, no line per
// attempt), and its sine is captured again.
TEST_F(PulseServerLoss, KilledServerIsLostAtOnceAndFoundAgainWhenItRestarts)
{
  kvtest::Capture& first = newCapture(48000 * 2 * 30);
  ASSERT_TRUE(capture(first));
  expectSine(first, "before the kill");

  testing::internal::CaptureStderr();
  const int64_t killedNs = steadyNowNs();
  server.kill();
  const int64_t diedNs = timeline->waitFor(kSine, AudioDeviceEvent::Died, killedNs, 3000ms);
  ASSERT_GT(diedNs, 0) << "no Died after the kill";
  std::fprintf(stderr, "measured: lost %.3f s after the kill\n", seconds(diedNs - killedNs));
  EXPECT_LT(diedNs - killedNs, 1'000'000'000);
  EXPECT_FALSE(backend->connected());
  EXPECT_FALSE(device->info().alive);
  device->stopInput(); // on a dead connection: returns at once

  // Down long enough for five attempts: their waits grow (0.1 + 0.2 + 0.4 + 0.8 s at least).
  const uint64_t before = backend->traffic().connections;
  ASSERT_TRUE(waitUntil([&] { return backend->traffic().connections >= before + 5; }, 10s));
  const int64_t fiveNs = steadyNowNs() - killedNs;
  EXPECT_GE(fiveNs, 1'400'000'000) << "attempts come too fast: " << seconds(fiveNs) << " s";

  const int64_t restartNs = steadyNowNs();
  ASSERT_TRUE(server.start()) << "the server did not start again";
  const int64_t foundNs = timeline->waitFor(kSine, AudioDeviceEvent::Revived, restartNs, 10000ms);
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_GT(foundNs, 0) << "not found again after the restart";
  std::fprintf(stderr, "measured: found %.3f s after the restart\n", seconds(foundNs - restartNs));
  EXPECT_TRUE(backend->connected());
  EXPECT_TRUE(device->info().alive);
  // One line for the loss; none per attempt, nor per stream.
  EXPECT_EQ(kvtest::countLines(log, "### Err"), 1) << log;

  kvtest::Capture& again = newCapture(48000 * 2 * 30);
  ASSERT_TRUE(capture(again)) << "no sound from the restarted server";
  expectSine(again, "after the restart");
}

// Frozen mid-capture (SIGSTOP): nothing is delivered, and a second after the sound handed
// over so far has run out the device is lost; when the server runs again (SIGCONT) the
// sound flows and it is found again. Two sources: a null sink's monitor, which hands over
// 10-20 ms at a time, and the sine source, which hands over two seconds at a time (so its
// sound runs out up to two seconds after the freeze).
TEST_F(PulseServerLoss, FrozenServerIsLostAfterASecondAndFoundWhenItRuns)
{
  struct Case {
    const char* uid;
    int64_t mostNs; // from the freeze to the loss
    bool takenOver; // the capture was stopped and started again (a preview restart)
  };
  const Case cases[] = {{"pulse:kv_stereo", 1'600'000'000, false},
                        {kSine, 3'600'000'000, false},
                        {"pulse:kv_stereo", 1'600'000'000, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.uid) + (k.takenOver ? " taken over" : ""));
    device = registry.open(k.uid);
    ASSERT_TRUE(device);
    kvtest::Capture& cap = newCapture(48000 * 2 * 60);
    cap.channels = device->info().recordFormat.mChannelsPerFrame;
    ASSERT_EQ(device->startInput(&kvtest::Capture::proc, &cap, 480), noErr);
    // Past the start (a fresh monitor takes a moment) and two seconds into its sound.
    ASSERT_TRUE(waitUntil([&] { return cap.frames.load() >= 96000; }, 10s));
    if (k.takenOver) {
      // The stopped capture is taken over by the next start: its sound so far is not the
      // new start's.
      device->stopInput();
      const uint64_t before = cap.frames.load();
      ASSERT_EQ(device->startInput(&kvtest::Capture::proc, &cap, 480), noErr);
      ASSERT_TRUE(waitUntil([&] { return cap.frames.load() >= before + 48000; }, 10s));
    }
    testing::internal::CaptureStderr();
    const int64_t frozenNs = steadyNowNs();
    server.freeze();
    const int64_t diedNs = timeline->waitFor(k.uid, AudioDeviceEvent::Died, frozenNs, 6000ms);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_GT(diedNs, 0) << "a frozen server's device is never lost";
    std::fprintf(stderr, "measured: %s lost %.3f s after the freeze\n", k.uid,
                 seconds(diedNs - frozenNs));
    EXPECT_GE(diedNs - frozenNs, 900'000'000) << "lost before a second without sound";
    EXPECT_LT(diedNs - frozenNs, k.mostNs);
    EXPECT_FALSE(device->info().alive);
    EXPECT_EQ(kvtest::countLines(log, "### Err"), 1) << log;

    const uint64_t framesFrozen = cap.frames.load();
    const int64_t thawNs = steadyNowNs();
    server.thaw();
    ASSERT_GT(timeline->waitFor(k.uid, AudioDeviceEvent::Revived, thawNs, 5000ms), 0)
        << "not found again once the server runs";
    EXPECT_TRUE(device->info().alive);
    ASSERT_TRUE(waitUntil([&] { return cap.frames.load() >= framesFrozen + 48000; }, 10s));
    if (k.uid == std::string(kSine))
      expectSine(cap, "after the thaw");
    device->stopInput();
  }
}

// A preview-only device (a sink played to, nothing recorded from it) on a server that
// freezes: the server takes nothing while the track has sound for it, and a second on the
// device is lost; once the server runs again it takes the sound and the device is found.
TEST_F(PulseServerLoss, FrozenServerLosesAPreviewOnlyDeviceAndFindsItWhenItRuns)
{
  constexpr const char* kSink = "pulse:kv_stereo";
  device = registry.open(kSink);
  ASSERT_TRUE(device);
  ASSERT_EQ(device->setPreviewFormat(canonicalFloatFormat(48000, 2)), noErr);
  ASSERT_EQ(device->startOutput(), noErr);
  // A track's preview: 10 ms blocks of a tone, paced, from a thread of its own.
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    std::vector<float> buf(480 * 2);
    const auto begin = std::chrono::steady_clock::now();
    for (int b = 0; !stop.load(); ++b) {
      for (int i = 0; i < 480; ++i)
        buf[size_t(i) * 2] = buf[size_t(i) * 2 + 1] =
            0.2f * float(std::sin(2 * M_PI * 500.0 * double(b * 480 + i) / 48000));
      device->writeOutput(0, buf.data(), 480);
      std::this_thread::sleep_until(begin + (b + 1) * 10ms);
    }
  });
  struct Join {
    std::atomic<bool>& stop;
    std::thread& t;
    ~Join()
    {
      stop.store(true);
      t.join();
    }
  } join{stop, writer};
  // Playing: a second of sound taken (a fresh null sink takes its first block late).
  auto* pulse = dynamic_cast<kvdev::PulseDevice*>(device.get());
  ASSERT_TRUE(pulse);
  ASSERT_TRUE(waitUntil([&] { return pulse->previewWrittenBytes() >= 48000 * 8; }, 10s))
      << pulse->previewWrittenBytes();
  EXPECT_TRUE(device->info().alive);

  testing::internal::CaptureStderr();
  const int64_t frozenNs = steadyNowNs();
  const uint64_t writtenAtFreeze = pulse->previewWrittenBytes();
  server.freeze();
  const int64_t diedNs = timeline->waitFor(kSink, AudioDeviceEvent::Died, frozenNs, 5000ms);
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_GT(diedNs, 0) << "a frozen server's preview device is never lost; bytes written "
                       << writtenAtFreeze << " at the freeze, " << pulse->previewWrittenBytes()
                       << " now; events before it: "
                       << (timeline->waitFor(kSink, AudioDeviceEvent::Died, 0, 0ms) > 0 ? "a loss"
                                                                                        : "none")
                       << "\n"
                       << log;
  std::fprintf(stderr, "measured: preview-only %s lost %.3f s after the freeze\n", kSink,
               seconds(diedNs - frozenNs));
  EXPECT_GE(diedNs - frozenNs, 900'000'000) << "lost before a second without playing";
  EXPECT_LT(diedNs - frozenNs, 2'000'000'000);
  EXPECT_FALSE(device->info().alive);
  EXPECT_EQ(kvtest::countLines(log, "### Err"), 1) << log;

  const int64_t thawNs = steadyNowNs();
  server.thaw();
  ASSERT_GT(timeline->waitFor(kSink, AudioDeviceEvent::Revived, thawNs, 5000ms), 0)
      << "not found again once the server runs";
  EXPECT_TRUE(device->info().alive);
  stop.store(true);
  device->stopOutput();
}

// Frozen, lost, and the capture stopped while the server is still frozen (stopping must not
// wait for it): with no capture left, the device is found again once the server answers.
TEST_F(PulseServerLoss, DeviceLostToAFrozenServerIsFoundWhenTheServerAnswersAgain)
{
  kvtest::Capture& cap = newCapture(48000 * 2 * 30);
  ASSERT_TRUE(capture(cap));
  testing::internal::CaptureStderr();
  const int64_t frozenNs = steadyNowNs();
  server.freeze();
  const bool lost = timeline->waitFor(kSine, AudioDeviceEvent::Died, frozenNs, 5000ms) > 0;
  const int64_t stopStartNs = steadyNowNs();
  device->stopInput();
  const int64_t stopNs = steadyNowNs() - stopStartNs;
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(lost);
  EXPECT_LT(stopNs, 200'000'000) << "stopInput waited on the frozen server";
  EXPECT_FALSE(alive());

  const int64_t thawNs = steadyNowNs();
  server.thaw();
  ASSERT_GT(timeline->waitFor(kSine, AudioDeviceEvent::Revived, thawNs, 5000ms), 0);
  EXPECT_TRUE(alive());
  kvtest::Capture& again = newCapture(48000 * 2 * 30);
  ASSERT_TRUE(capture(again));
  expectSine(again, "after the thaw");
}

// A burst of server events (null sinks loaded at once, each with its monitor, then unloaded)
// is answered by coalesced requests and refreshes, not one per event.
TEST_F(PulseServerLoss, BurstOfServerEventsIsAnsweredByCoalescedRequests)
{
  constexpr int kSinks = 8;
  const PulseTraffic before = backend->traffic();
  std::string cmd = "for i in $(seq " + std::to_string(kSinks) + "); do PULSE_SERVER='" +
                    server.server() +
                    "' pactl load-module module-null-sink sink_name=kv_burst_$i >/dev/null & "
                    "done; wait";
  ASSERT_EQ(kvtest::runShell(cmd), 0);
  auto listed = [&] {
    int n = 0;
    for (auto& d : registry.devices())
      if (d.uid.rfind("pulse:kv_burst_", 0) == 0 && d.canRecord && d.canPreview)
        ++n;
    return n;
  };
  ASSERT_TRUE(waitUntil([&] { return listed() == kSinks; }, 10s)) << listed();
  // The events of the burst keep coming for a moment (the sinks go idle, then suspend):
  // wait until nothing has moved for a few coalescing windows.
  PulseTraffic last = backend->traffic();
  int64_t stillSince = steadyNowNs();
  ASSERT_TRUE(waitUntil(
      [&] {
        const PulseTraffic now = backend->traffic();
        if (now.serverEvents != last.serverEvents || now.requests != last.requests) {
          last = now;
          stillSince = steadyNowNs();
        }
        return steadyNowNs() - stillSince > 500'000'000;
      },
      20s));
  const PulseTraffic after = backend->traffic();
  const uint64_t events = after.serverEvents - before.serverEvents;
  const uint64_t requests = after.requests - before.requests;
  const uint64_t refreshes = after.refreshes - before.refreshes;
  std::fprintf(stderr,
               "measured burst of %d null sinks: %llu server events (one request each before "
               "coalescing), %llu requests, %llu refreshes\n",
               kSinks, (unsigned long long)events, (unsigned long long)requests,
               (unsigned long long)refreshes);
  ASSERT_GE(events, uint64_t(2 * kSinks)) << "each sink and its monitor announce themselves";
  EXPECT_LT(requests, events);
  EXPECT_LE(refreshes, requests);
  server.pactl("unload-module module-null-sink >/dev/null 2>&1");
  EXPECT_TRUE(waitUntil([&] { return listed() == 0; }, 10s));
}

// A connection of the test's own to the private server, on a threaded main loop, to hand
// the request helper contexts in the states a lost server leaves.
class OwnConnection {
public:
  OwnConnection() : mLoop(pa_threaded_mainloop_new()) { pa_threaded_mainloop_start(mLoop); }
  ~OwnConnection()
  {
    pa_threaded_mainloop_stop(mLoop);
    if (mStream)
      pa_stream_unref(mStream);
    if (mContext) {
      pa_context_disconnect(mContext);
      pa_context_unref(mContext);
    }
    pa_threaded_mainloop_free(mLoop);
  }
  bool connect(const std::string& server)
  {
    {
      Locked l(mLoop);
      mContext = pa_context_new(pa_threaded_mainloop_get_api(mLoop), "kv-test");
      if (pa_context_connect(mContext, server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return false;
    }
    return waitUntil([&] { return state() == PA_CONTEXT_READY; }, 5s);
  }
  // A record stream from `source`, ready.
  bool record(const char* source)
  {
    {
      Locked l(mLoop);
      const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 1};
      mStream = pa_stream_new(mContext, "kv-test", &spec, nullptr);
      if (!mStream || pa_stream_connect_record(mStream, source, nullptr, PA_STREAM_NOFLAGS) < 0)
        return false;
    }
    return waitUntil(
        [&] {
          Locked l(mLoop);
          return pa_stream_get_state(mStream) == PA_STREAM_READY;
        },
        5s);
  }
  pa_context_state_t state()
  {
    Locked l(mLoop);
    return pa_context_get_state(mContext);
  }
  pa_threaded_mainloop* loop() const { return mLoop; }
  pa_context* context() const { return mContext; }
  pa_stream* stream() const { return mStream; }

  struct Locked {
    explicit Locked(pa_threaded_mainloop* m) : m(m) { pa_threaded_mainloop_lock(m); }
    ~Locked() { pa_threaded_mainloop_unlock(m); }
    pa_threaded_mainloop* m;
  };

private:
  pa_threaded_mainloop* mLoop;
  pa_context* mContext = nullptr;
  pa_stream* mStream = nullptr;
};

// Every request goes out through pulseRequest. On no context, on one ended or failed under
// it (the server killed), and when libpulse gives no operation (a stream not ready), the
// request is a status and one line naming it, never an abort; on a ready context it goes
// out and is answered once. pulseStreamContext refuses the same contexts for a new stream.
TEST_F(PulseServerLoss, ARequestOnAContextThatIsGoneIsAStatusNotAnAbort)
{
  constexpr const char* kWhere = "-[PulseServerLossTest request]";
  struct Case {
    const char* name;
    // Leaves `conn` (connected and recording the sine) as the case needs it.
    std::function<bool(OwnConnection& conn)> make;
    bool context;  // the request is handed the connection's context (else none)
    bool onStream; // the request is a cork of the connection's stream
    OSStatus expect;
    bool callMade;   // the helper asked libpulse (else the context was refused first)
    bool streamable; // a new stream may be made on the context
  };
  const Case cases[] = {
      {"a ready context", [](OwnConnection&) { return true; }, true, false, noErr, true, true},
      {"no context", [](OwnConnection&) { return true; }, false, false, deviceGone, false, false},
      {"an ended context",
       [&](OwnConnection& conn) {
         OwnConnection::Locked l(conn.loop());
         pa_context_disconnect(conn.context());
         return true;
       },
       true, false, deviceGone, false, false},
      // A ready context whose stream is gone: libpulse answers with no operation.
      {"a stream that ended",
       [&](OwnConnection& conn) {
         {
           OwnConnection::Locked l(conn.loop());
           pa_stream_disconnect(conn.stream());
         }
         return waitUntil(
             [&] {
               OwnConnection::Locked l(conn.loop());
               return pa_stream_get_state(conn.stream()) == PA_STREAM_TERMINATED;
             },
             5s);
       },
       true, true, deviceGone, true, true},
      // Last: the server does not come back.
      {"a context the killed server failed",
       [&](OwnConnection& conn) {
         server.kill();
         return waitUntil([&] { return conn.state() == PA_CONTEXT_FAILED; }, 5s);
       },
       true, true, deviceGone, false, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    OwnConnection conn;
    ASSERT_TRUE(conn.connect(server.server()));
    ASSERT_TRUE(conn.record("kv_sine"));
    ASSERT_TRUE(k.make(conn));
    pa_context* c = k.context ? conn.context() : nullptr;
    std::atomic<int> answers{0};
    int calls = 0;
    testing::internal::CaptureStderr();
    OSStatus st;
    pa_context* forStream;
    {
      OwnConnection::Locked l(conn.loop());
      st = pulseRequest(c, kWhere, [&](pa_context* ctx) -> pa_operation* {
        ++calls;
        if (k.onStream)
          return pa_stream_cork(conn.stream(), 1, nullptr, nullptr);
        return pa_context_get_server_info(
            ctx,
            [](pa_context*, const pa_server_info*, void* n) {
              ++*static_cast<std::atomic<int>*>(n);
            },
            &answers);
      });
      forStream = pulseStreamContext(c, kWhere);
    }
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(st, k.expect);
    EXPECT_EQ(calls, k.callMade ? 1 : 0);
    EXPECT_EQ(forStream, k.streamable ? c : nullptr);
    // One line for the refused request, one for the refused stream; none when all went out.
    EXPECT_EQ(kvtest::countLines(log, kWhere), (st != noErr ? 1 : 0) + (forStream ? 0 : 1)) << log;
    if (k.expect == noErr) {
      EXPECT_TRUE(waitUntil([&] { return answers.load() == 1; }, 5s));
    }
  }
}

// Devices started and stopped over and over while the server is killed: each start that
// finds the connection gone, however late (between its check and the main-loop lock),
// gives a status; the process goes on.
TEST_F(PulseServerLoss, StreamsStartedWhileTheServerIsKilledAreAStatusNotAnAbort)
{
  device = registry.open("pulse:kv_stereo");
  ASSERT_TRUE(device);
  ASSERT_EQ(device->setPreviewFormat(canonicalFloatFormat(48000, 2)), noErr);
  kvtest::Capture& cap = newCapture(48000 * 2 * 30);
  cap.channels = device->info().recordFormat.mChannelsPerFrame;
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::vector<OSStatus> odd; // statuses other than started or gone
  std::thread starter([&] {
    while (!stop.load()) {
      for (OSStatus st :
           {device->startInput(&kvtest::Capture::proc, &cap, 480), device->startOutput()})
        if (st != noErr && st != deviceGone)
          odd.push_back(st);
      device->stopInput();
      device->stopOutput();
      ++rounds;
    }
  });
  testing::internal::CaptureStderr();
  ASSERT_TRUE(waitUntil([&] { return rounds.load() >= 5; }, 10s));
  server.kill();
  EXPECT_TRUE(waitUntil([&] { return !backend->connected(); }, 5s));
  const int atLoss = rounds.load();
  EXPECT_TRUE(waitUntil([&] { return rounds.load() >= atLoss + 20; }, 10s));
  stop.store(true);
  starter.join();
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(odd.empty()) << odd.size() << " starts gave " << (odd.empty() ? 0 : odd.front());
  EXPECT_EQ(device->startInput(&kvtest::Capture::proc, &cap, 480), deviceGone);
  EXPECT_EQ(device->startOutput(), deviceGone);
}

} // namespace

namespace {

// The test servers end by themselves after the lifetime the one variable both read gives
// (KV_TEST_SERVER_LIFETIME), so that a run that never stops them leaves nothing behind.
TEST(TestServerLifetime, APulseServerEndsByItselfAfterItsLifetime)
{
  kvtest::TempDir dir;
  const std::string script = std::string(KV_SOURCE_DIR) + "/scripts/test-servers/pulseaudio";
  ASSERT_EQ(kvtest::runShell("KV_TEST_SERVER_LIFETIME=2 '" + script + "' start '" +
                             dir.path().string() + "' >/dev/null"),
            0);
  const std::string info = "PULSE_SERVER=unix:" + (dir.path() / "native").string() +
                           " timeout 5 pactl info >/dev/null 2>&1";
  const bool ended = waitUntil([&] { return kvtest::runShell(info) != 0; }, 30s);
  kvtest::runShell("'" + script + "' stop '" + dir.path().string() + "' >/dev/null 2>&1");
  EXPECT_TRUE(ended) << "the server was still answering 30 s into a lifetime of 2 s";
}

} // namespace
