// The thread rules as checks: the main-thread and device-thread assertions, and the
// real-time scope whose allocations and locks fail the test that ran them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "Base/ThreadCheck.h"
#include "ChildProcess.h"
#include "RealtimeHooks.h"
#include "TestSupport.h"

namespace {

// Kept where the compiler cannot see it unused, so that no allocation is elided.
void* volatile gSink = nullptr;

// What a scope on a thread of its own (as a device's) saw: the violations it caused.
template <typename Fn>
uint64_t violationsOnDeviceThread(Fn fn)
{
  kvtest::resetRealtimeViolations();
  const uint64_t before = kvtest::realtimeViolations();
  std::thread([&] { fn(); }).join();
  return kvtest::realtimeViolations() - before;
}

struct Case {
  const char* name;
  bool inScope;
  void (*body)();
  uint64_t violations;
  bool atLeast;     // a count that depends on the library's growth policy
  const char* kind; // in the first violation's text
};

// Two allocations and two frees: the vector and its elements.
void allocate()
{
  auto* p = new std::vector<float>(512);
  gSink = p;
  delete p;
}
void allocateArray()
{
  auto* p = new float[256];
  gSink = p;
  delete[] p;
}
void growString()
{
  std::string s;
  for (int i = 0; i < 64; ++i)
    s += 'x';
  gSink = s.data();
}
void lockMutex()
{
  static std::mutex m;
  std::lock_guard lock(m);
  gSink = &m;
}
void lockTimed()
{
  static std::timed_mutex m;
  if (m.try_lock_for(std::chrono::milliseconds(100)))
    m.unlock();
  gSink = &m;
}
void lockShared()
{
  static std::shared_mutex m;
  std::shared_lock lock(m);
  gSink = &m;
}
void stackOnly()
{
  float buf[256];
  for (int i = 0; i < 256; ++i)
    buf[i] = float(i) * 0.5f;
  gSink = buf[255] > 0 ? static_cast<void*>(buf) : nullptr;
}

template <void (*Body)(), bool InScope>
void run()
{
  if (InScope) {
    KV_REALTIME_SCOPE("test device");
    Body();
  } else {
    Body();
  }
}

} // namespace

TEST(RealtimeScope, CatchesAllocationsAndLocksInsideAndNothingOutside)
{
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP()
      << "ThreadSanitizer keeps its own allocator and lock calls: the hooks are checked in the plain and ASan builds";
#endif
  const Case cases[] = {
      {"new and delete in the scope", true, run<allocate, true>, 4, false,
       "allocation (operator new)"},
      {"new[] and delete[] in the scope", true, run<allocateArray, true>, 2, false, "allocation"},
      // Short strings stay in place; past that every growth allocates and frees the old.
      {"a growing string in the scope", true, run<growString, true>, 2, true, "allocation"},
      {"a mutex in the scope", true, run<lockMutex, true>, 1, false, "lock (pthread_mutex_lock)"},
      {"a timed mutex in the scope", true, run<lockTimed, true>, 1, false,
       "a lock (pthread_mutex_"},
      {"a shared lock in the scope", true, run<lockShared, true>, 1, false,
       "pthread_rwlock_rdlock"},
      {"stack work in the scope", true, run<stackOnly, true>, 0, false, nullptr},
      {"new and delete outside", false, run<allocate, false>, 0, false, nullptr},
      {"a mutex outside", false, run<lockMutex, false>, 0, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t seen = violationsOnDeviceThread(c.body);
    if (c.atLeast)
      EXPECT_GE(seen, c.violations);
    else
      EXPECT_EQ(seen, c.violations);
    if (c.kind) {
      EXPECT_NE(kvtest::firstRealtimeViolation().find(c.kind), std::string::npos)
          << kvtest::firstRealtimeViolation();
      EXPECT_NE(kvtest::firstRealtimeViolation().find("\"test device\""), std::string::npos)
          << kvtest::firstRealtimeViolation();
    }
  }
  kvtest::resetRealtimeViolations(); // broken on purpose: not this test's failure
}

TEST(RealtimeScope, NamesTheInnermostScopeAndEndsWithItsBlock)
{
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP()
      << "ThreadSanitizer keeps its own allocator and lock calls: the hooks are checked in the plain and ASan builds";
#endif
  const uint64_t seen = violationsOnDeviceThread([] {
    KV_REALTIME_SCOPE("outer");
    {
      KV_REALTIME_SCOPE("inner");
      allocate();
    }
    {
      KV_REALTIME_EXEMPT(); // a test instrument may allocate
      allocate();
    }
    lockMutex();
  });
  EXPECT_EQ(seen, 5u); // four (inner) and the lock (outer again); the exempt block none
  EXPECT_NE(kvtest::firstRealtimeViolation().find("\"inner\""), std::string::npos)
      << kvtest::firstRealtimeViolation();
  kvtest::resetRealtimeViolations();
  // After the scope, the thread is free again.
  EXPECT_EQ(violationsOnDeviceThread([] {
              {
                KV_REALTIME_SCOPE("done");
              }
              allocate();
              lockMutex();
            }),
            0u);
}

// The child of FailsTheTestThatBrokeARule: a test that allocates on a device thread's path.
TEST(RealtimeScopeChild, AllocatesOnADeviceThread)
{
  if (!std::getenv("KV_RT_CHILD"))
    GTEST_SKIP() << "only run as the child of FailsTheTestThatBrokeARule";
  std::thread([] {
    KV_REALTIME_SCOPE("child device");
    allocate();
  }).join();
  SUCCEED(); // nothing asserted here: the rule's listener fails it
}

TEST(RealtimeScope, FailsTheTestThatBrokeARule)
{
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP()
      << "ThreadSanitizer keeps its own allocator: the hooks are checked in the plain and ASan builds";
#endif
  kvtest::TempDir dir;
  const std::string report = dir.file("child.json");
  const std::string test = "RealtimeScopeChild.AllocatesOnADeviceThread";
  const std::string self = "/proc/self/exe";
  const int status =
      kvtest::runProgram({self, "--gtest_filter=" + test, "--gtest_output=json:" + report},
                         {"KV_RT_CHILD=1"});
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 0);
  std::string why;
  EXPECT_FALSE(kvtest::childTestPassed(report, test, &why));
  EXPECT_NE(why.find("1 failure"), std::string::npos) << why;
  std::ifstream in(report);
  const std::string json{std::istreambuf_iterator<char>(in), {}};
  EXPECT_NE(json.find("the real-time path broke its rules 4 time(s)"), std::string::npos) << json;
  EXPECT_NE(json.find("child device"), std::string::npos) << json;
}

TEST(ThreadRulesDeathTest, MainThreadAssertionPassesOnMainAndAbortsElsewhere)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ASSERT_TRUE(kvthread::isMainThread());
  KV_ASSERT_MAIN_THREAD(); // the test's own thread is the program's main thread
  EXPECT_FALSE([] {
    bool main = true;
    std::thread([&] { main = kvthread::isMainThread(); }).join();
    return main;
  }());
  EXPECT_DEATH(std::thread([] { KV_ASSERT_MAIN_THREAD(); }).join(),
               "ThreadCheckTest.cpp:[0-9]+:-\\[.*\\] ### thread rule: main thread only");
}

TEST(ThreadRulesDeathTest, DeviceThreadAssertionHoldsOnlyOnTheMarkedThread)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  kvthread::DeviceThread device;
  bool onDevice = false;
  std::thread([&] {
    device.mark();
    onDevice = device.inThread();
    KV_ASSERT_THREAD(device.inThread(), "the device's thread only");
  }).join();
  EXPECT_TRUE(onDevice);
  EXPECT_FALSE(device.inThread());
  EXPECT_DEATH(KV_ASSERT_THREAD(device.inThread(), "the device's thread only"),
               "### thread rule: the device's thread only");
}

TEST(ThreadRulesDeathTest, RealtimeAssertionWantsAScope)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  {
    KV_REALTIME_SCOPE("test device");
    KV_ASSERT_REALTIME();
  }
  EXPECT_DEATH(KV_ASSERT_REALTIME(), "### thread rule: a device's real-time path only");
}

TEST(ThreadRules, OutsideTestsABrokenRuleLogsOnceAndGoesOn)
{
  kvthread::setFatal(false);
  testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i)
    std::thread([] { KV_ASSERT_MAIN_THREAD(); }).join();
  const std::string err = testing::internal::GetCapturedStderr();
  kvthread::setFatal(true);
  EXPECT_EQ(kvtest::countLines(err, "### thread rule: main thread only"), 1) << err;
}
