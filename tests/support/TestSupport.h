#pragma once
// Helpers shared by the test programs.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <QLabel>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <mutex>
#include <thread>

// A test that needs one of the servers scripts/run-tests starts (PulseAudio, PipeWire),
// named by the variable its start script exports. Without it the test skips, except under
// CI (CI set and not empty), where a backend left untested must fail the run.
#define KV_REQUIRE_TEST_SERVER(variable, server)                           \
  do {                                                                     \
    if (!std::getenv(variable)) {                                          \
      if (kvtest::underCI())                                               \
        GTEST_FAIL() << "no test " << server << " (" << variable           \
                     << " unset) and CI is set: the server did not start"; \
      else                                                                 \
        GTEST_SKIP() << "no test " << server << " (" << variable           \
                     << " unset; run under scripts/run-tests)";            \
    }                                                                      \
  } while (0)
#define REQUIRE_PULSE() KV_REQUIRE_TEST_SERVER("KV_TEST_PULSE", "PulseAudio server")
#define REQUIRE_PIPEWIRE() KV_REQUIRE_TEST_SERVER("KV_TEST_PIPEWIRE", "PipeWire")

namespace kvtest {

inline bool underCI()
{
  const char* ci = std::getenv("CI");
  return ci && *ci;
}

// The two Pulse servers scripts/run-tests starts: PulseAudio (the tests' PULSE_SERVER) and
// pipewire-pulse (KV_TEST_PIPEWIRE_PULSE_SERVER), with the same sinks and sources. A test
// that must hold on both is parameterised over these; its names end in the server's.
enum class PulseServerKind { PulseAudio, PipeWirePulse };
const char* pulseServerName(PulseServerKind kind);
// The variable that tells the server is there, and its address ("" when it is not).
const char* pulseServerVariable(PulseServerKind kind);
std::string pulseServerAddress(PulseServerKind kind);
// For INSTANTIATE_TEST_SUITE_P's name generator.
struct PulseServerParamName {
  template <class Info>
  std::string operator()(const Info& info) const
  {
    return pulseServerName(info.param);
  }
};
#define KV_PULSE_SERVERS                                       \
  ::testing::Values(::kvtest::PulseServerKind::PulseAudio,     \
                    ::kvtest::PulseServerKind::PipeWirePulse), \
      ::kvtest::PulseServerParamName()

// Runs the Qt event loop until `done` holds or `timeoutMs` passes; returns what the last
// call of `done` said (it is not called again after it said true, so a condition that
// counts or consumes is called exactly as often as it was asked). The deadline gets one
// last look after it passes, so a slow machine does not miss a condition that came true
// while the loop slept.
inline bool spinUntil(const std::function<bool()>& done, int timeoutMs = 2000)
{
  QElapsedTimer t;
  t.start();
  for (;;) {
    const bool late = t.elapsed() >= timeoutMs;
    if (done())
      return true;
    if (late)
      return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
  }
}

// Looks at `done` every `every` until it holds or `limit` passes, with one last look after
// it; true when it held. For a thread with no event loop to spin, or a condition another
// thread makes true.
inline bool pollUntil(const std::function<bool()>& done, std::chrono::milliseconds limit,
                      std::chrono::milliseconds every = std::chrono::milliseconds(5))
{
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const bool late = std::chrono::steady_clock::now() > end;
    if (done())
      return true;
    if (late)
      return false;
    std::this_thread::sleep_for(every);
  }
}

// Runs the event loop until a timer of `intervalMs` has fired `ticks` times; false when
// that takes longer than `timeoutMs`. For a check that something did not follow: unlike a
// fixed time, the loop has then run as many timer passes on a slow machine as on a quick
// one.
inline bool spinTimerTicks(int ticks, int intervalMs = 20, int timeoutMs = 10000)
{
  int fired = 0;
  QTimer timer;
  timer.setTimerType(Qt::PreciseTimer);
  QObject::connect(&timer, &QTimer::timeout, [&] { ++fired; });
  timer.start(intervalMs);
  return spinUntil([&] { return fired >= ticks; }, timeoutMs);
}

// Runs the event loop for `ms` milliseconds.
inline void spinFor(int ms)
{
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms)
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
}

// Ends the run, naming the step it was at, when the code under test has not come back
// within `limit` (a join that never returns cannot be failed any other way): a hang shows
// as a failed test that says where, not as a run stopped by its overall timeout.
class Watchdog {
public:
  Watchdog(std::string what, std::chrono::milliseconds limit)
      : mWhat(std::move(what)), mThread([this, limit] {
          std::unique_lock l(mLock);
          if (!mWake.wait_for(l, limit, [this] { return mDone; })) {
            std::fprintf(stderr, "HANG: %s did not finish within %lld ms (at: %s)\n", mWhat.c_str(),
                         static_cast<long long>(limit.count()), mStep.c_str());
            std::fflush(stderr);
            std::abort();
          }
        })
  {
  }
  ~Watchdog()
  {
    {
      std::lock_guard l(mLock);
      mDone = true;
    }
    mWake.notify_all();
    mThread.join();
  }
  void step(std::string s)
  {
    std::lock_guard l(mLock);
    mStep = std::move(s);
  }

private:
  std::mutex mLock;
  std::condition_variable mWake;
  bool mDone = false;
  std::string mWhat, mStep = "start";
  std::thread mThread;
};

// Runs a shell command (pactl, paplay, ...); its output, trailing white space removed, goes
// to *out. Returns pclose's status (-1 when it could not run).
int runShell(const std::string& cmd, std::string* out = nullptr);

// A name no other test (of this process or another) uses at the same time: for sinks,
// nodes and modules on the shared test servers. "kv_<what>_<pid>_<n>".
std::string uniqueName(const std::string& what);

// A null sink of the test's own on the test PulseAudio server, unloaded when it goes.
class PulseNullSink {
public:
  explicit PulseNullSink(const std::string& name, const std::string& description = {},
                         int channels = 2);
  ~PulseNullSink() { unload(); }
  PulseNullSink(const PulseNullSink&) = delete;
  PulseNullSink& operator=(const PulseNullSink&) = delete;
  void unload();
  bool ok() const { return !mIndex.empty(); }
  std::string uid() const { return "pulse:" + mName; }
  const std::string& name() const { return mName; }

private:
  std::string mName, mIndex;
};

// A fresh folder removed at the end of the test.
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return mPath; }
  std::string file(const std::string& name) const { return (mPath / name).string(); }

private:
  std::filesystem::path mPath;
};

// A PulseAudio server of one test's own (scripts/test-servers/pulseaudio in a fresh folder,
// with its sinks and kv_sine source), for a test that kills, freezes or restarts it: the
// server the other tests share is left alone. It is stopped with the object, and ends by
// itself after `lifetimeSeconds` should the test never get there.
class PrivatePulseServer {
public:
  explicit PrivatePulseServer(int lifetimeSeconds = 600);
  ~PrivatePulseServer();
  PrivatePulseServer(const PrivatePulseServer&) = delete;
  PrivatePulseServer& operator=(const PrivatePulseServer&) = delete;
  // Starts it (again, on the same socket); true once it answers.
  bool start();
  // SIGKILL, as a crash would end it; returns once no process of it is left running.
  void kill();
  void freeze(); // SIGSTOP: it stops answering and delivering
  void thaw();   // SIGCONT
  void stop();
  // The PULSE_SERVER value that reaches it.
  std::string server() const { return "unix:" + (mDir.path() / "native").string(); }
  // Runs pactl against it; pclose's status.
  int pactl(const std::string& args, std::string* out = nullptr) const;

private:
  bool groupRunning() const;
  TempDir mDir;
  int mLifetime;
  int mLeader = -1;
  bool mFrozen = false;
};

// A PipeWire server (with its session manager) of one test's own, from
// scripts/test-servers/pipewire in a fresh folder, for a test that stops or restarts it: the
// server the other tests share is left alone. Stopped with the object.
class PrivatePipeWireServer {
public:
  PrivatePipeWireServer() = default;
  ~PrivatePipeWireServer() { stop(); }
  PrivatePipeWireServer(const PrivatePipeWireServer&) = delete;
  PrivatePipeWireServer& operator=(const PrivatePipeWireServer&) = delete;
  // Starts it (again, in the same folder); true once the script says it runs.
  bool start();
  // True when it was running and the script stopped it.
  bool stop();
  // The PIPEWIRE_RUNTIME_DIR value that reaches it.
  std::string runtimeDir() const { return (mDir.path() / "run").string(); }

private:
  int script(const char* command) const;
  TempDir mDir;
  bool mRunning = false;
};

// A tmpfs of a given size mounted on a fresh folder, for takes that fill their disk (the
// mount needs root; `mounted()` says whether it worked). Unmounted at the end.
class SmallDisk {
public:
  explicit SmallDisk(size_t bytes, bool readOnly = false);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return mMounted; }
  const std::filesystem::path& path() const { return mDir.path(); }

private:
  TempDir mDir;
  bool mMounted = false;
};

// Runs `body` in a child process as another user (nobody, unless given), and returns the
// child's exit status (what `body` returned), or -1 when the switch was not possible
// (not root). The child makes no Qt calls of its own.
int runAsUser(const std::function<int()>& body, unsigned uid = 65534, unsigned gid = 65534);

// An environment variable set (or, with null, unset) for a scope, and put back after.
class ScopedEnv {
public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
  std::string mName;
  std::string mOld;
  bool mHad = false;
};

// KV_REQUIRE_PULSE_SERVER in SetUp: the server must be there (skip without it, fail under
// CI). Then a PulseServerScope points PULSE_SERVER at it for the test's life: pactl, the
// backend and the application's registry, all made after it, talk to that one.
#define KV_REQUIRE_PULSE_SERVER(kind) \
  KV_REQUIRE_TEST_SERVER(::kvtest::pulseServerVariable(kind), ::kvtest::pulseServerName(kind))
class PulseServerScope {
public:
  explicit PulseServerScope(PulseServerKind kind);
  PulseServerScope(const PulseServerScope&) = delete;
  PulseServerScope& operator=(const PulseServerScope&) = delete;

private:
  std::optional<ScopedEnv> mEnv;
};

// The home of a test that runs the application: enter() (in SetUp) clears the alerts of
// earlier tests and points HOME at a fresh folder; leave() (in TearDown) disarms every fault
// and puts HOME back.
class TestHome {
public:
  void enter();
  void leave();
  const std::filesystem::path& path() const { return mDir.path(); }
  std::string file(const std::string& name) const { return mDir.file(name); }

private:
  TempDir mDir;
  std::optional<ScopedEnv> mHome;
};

// How many lines of `text` hold `needle`.
int countLines(const std::string& text, const std::string& needle);

// A name from outside that carries markup, as a plugin, a parameter or a folder may be
// named: a heading, an entity and an image that names a 300 x 300 picture in `folder`.
std::string markupName(const std::filesystem::path& folder);
// What a reader sees of a label's text, read as Qt reads it (as plain text, or as markup
// laid out), and how tall it is laid out (the picture makes markup at least 300 high).
struct ShownText {
  std::string text;
  int height = 0;
};
ShownText shownText(const QLabel& label);

} // namespace kvtest
