#pragma once
// Thread rules, checked rather than only written down.
//
// - KV_ASSERT_MAIN_THREAD(): the call is main-thread only. The main thread is the one that
//   ran the process's static initialisation (the one main() runs on). One compare of a
//   thread id, so it stays on in every build: a broken rule writes one line per call site
//   ("file:line:-[function] ### thread rule: main thread only") and, where checks are fatal
//   (debug builds, every test program), aborts. In a release build it only logs: a call
//   from the wrong thread is a bug to hear about, not a reason to lose a take.
// - KV_ASSERT_THREAD(cond, rule): the same for a device's own thread (`cond` is its
//   in-thread test, e.g. pa_threaded_mainloop_in_thread or a DeviceThread's).
// - KV_REALTIME_SCOPE(name): the rest of the block is a real-time path (an audio device
//   thread's process path): it may not allocate or take a lock. Only test builds
//   (KV_RT_CHECKS) mark it, one thread_local store; the test programs' hooks of operator
//   new/delete and pthread locks fail the running test when they are reached inside it.
//   The product build compiles it to nothing.
#include <atomic>
#include <pthread.h>

namespace kvthread {

bool isMainThread();

// Whether a broken rule aborts after its line (tests turn it on; debug builds start with it).
void setFatal(bool fatal);
bool fatal();

// Writes the line (once per `once` flag) and aborts when fatal.
[[gnu::cold]] void ruleBroken(std::atomic<bool>& once, const char* rule, const char* file, int line,
                              const char* function);

// The thread a device runs its own loop on: the loop marks it when it starts, methods that
// may only run there ask inThread().
class DeviceThread {
public:
  void mark() { mId.store(pthread_self(), std::memory_order_relaxed); }
  void clear() { mId.store(pthread_t(), std::memory_order_relaxed); }
  bool inThread() const
  {
    return pthread_equal(mId.load(std::memory_order_relaxed), pthread_self());
  }

private:
  std::atomic<pthread_t> mId{};
};

// The innermost real-time scope of this thread (its name), or null. Test builds only.
#if defined(KV_RT_CHECKS)
extern constinit thread_local const char* tRealtimeScope;

class RealtimeScope {
public:
  explicit RealtimeScope(const char* name) : mOuter(tRealtimeScope) { tRealtimeScope = name; }
  ~RealtimeScope() { tRealtimeScope = mOuter; }
  RealtimeScope(const RealtimeScope&) = delete;
  RealtimeScope& operator=(const RealtimeScope&) = delete;

private:
  const char* mOuter;
};

// Lets a path inside a real-time scope do what it may not (a test's own instrument, or a
// fault path that stops the real-time work for good). Nothing in the product uses it per
// buffer.
class RealtimeExempt {
public:
  RealtimeExempt() : mOuter(tRealtimeScope) { tRealtimeScope = nullptr; }
  ~RealtimeExempt() { tRealtimeScope = mOuter; }
  RealtimeExempt(const RealtimeExempt&) = delete;
  RealtimeExempt& operator=(const RealtimeExempt&) = delete;

private:
  const char* mOuter;
};
#endif

} // namespace kvthread

#define KV_THREAD_CHECK_(cond, rule)                                                           \
  do {                                                                                         \
    if (__builtin_expect(!(cond), 0)) {                                                        \
      static std::atomic<bool> kvThreadRuleOnce{false};                                        \
      kvthread::ruleBroken(kvThreadRuleOnce, (rule), __FILE__, __LINE__, __PRETTY_FUNCTION__); \
    }                                                                                          \
  } while (0)

#define KV_ASSERT_MAIN_THREAD() KV_THREAD_CHECK_(kvthread::isMainThread(), "main thread only")
#define KV_ASSERT_THREAD(cond, rule) KV_THREAD_CHECK_((cond), (rule))

// The call is a device thread's real-time path: it runs inside a real-time scope (so the
// backend that calls it marked its thread, and the checks above cover it). Test builds only.
#if defined(KV_RT_CHECKS)
#define KV_ASSERT_REALTIME() \
  KV_THREAD_CHECK_(kvthread::tRealtimeScope != nullptr, "a device's real-time path only")
#else
#define KV_ASSERT_REALTIME() static_cast<void>(0)
#endif

#define KV_RT_CONCAT2_(a, b) a##b
#define KV_RT_CONCAT_(a, b) KV_RT_CONCAT2_(a, b)
#if defined(KV_RT_CHECKS)
#define KV_REALTIME_SCOPE(name) kvthread::RealtimeScope KV_RT_CONCAT_(kvRealtime, __LINE__)(name)
#define KV_REALTIME_EXEMPT() kvthread::RealtimeExempt KV_RT_CONCAT_(kvRealtimeExempt, __LINE__)
#else
#define KV_REALTIME_SCOPE(name) static_cast<void>(0)
#define KV_REALTIME_EXEMPT() static_cast<void>(0)
#endif
