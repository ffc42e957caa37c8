/*
 * Replaces the global allocation functions and the blocking pthread lock calls, so that using one
 * inside a real-time scope leaves a record. Each replacement asks armed() first, calls violation()
 * if a scope is open, and then does the real work regardless. violation() counts, keeps the first
 * message and writes traces to standard error; the listener clears the per-test state when a test
 * starts and turns a nonzero count into a failure when it ends. The sanitizer in use decides the
 * hooks: none under ThreadSanitizer, forwarding operators under AddressSanitizer, malloc-based
 * ones otherwise.
 */
#include "RealtimeHooks.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <pthread.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "Base/ThreadCheck.h"

#if !defined(KV_RT_CHECKS)
#error "the test programs are built with KV_RT_CHECKS"
#endif


namespace {

constexpr int kTracedViolations = 3; // the first ones of a test are traced, the rest counted

std::atomic<uint64_t> gTotal{0};
std::atomic<uint64_t> gThisTest{0};
// Set after gFirst is filled, so a reader who sees true with acquire also sees the finished text.
std::atomic<bool> gFirstReady{false};
char gFirst[256];
// Per thread, so that one thread's report does not silence another's.
constinit thread_local bool tReporting = false;

// Records one broken rule and returns, so the caller's allocation or lock still happens. Of four
// violations in one test, k runs from 0 to 3: the first three are written out with a backtrace,
// the fourth only raises the counters.
[[gnu::noinline]] void violation(const char* kind)
{
  if (tReporting)
    return;
  tReporting = true;
  // Formatting and the backtrace may themselves allocate or lock. With the scope cleared, armed()
  // is false for those calls and they pass straight through; the scope is put back at the end so
  // that the next violation in it is still seen.
  const char* scope = kvthread::tRealtimeScope;
  kvthread::tRealtimeScope = nullptr;
  gTotal.fetch_add(1, std::memory_order_relaxed);
  const uint64_t k = gThisTest.fetch_add(1, std::memory_order_acq_rel);
  if (k < kTracedViolations) {
    char line[256];
    const int n = std::snprintf(line, sizeof line, "%s in the real-time scope \"%s\"", kind,
                                scope ? scope : "");
    // Between resets fetch_add gives 0 to a single caller, so two threads reporting together do
    // not both write gFirst. The copy takes sizeof gFirst bytes from line, so the two arrays must
    // keep the same size.
    if (k == 0) {
      std::memcpy(gFirst, line, sizeof gFirst);
      gFirstReady.store(true, std::memory_order_release);
    }
    if (n > 0) {
      (void)!::write(STDERR_FILENO, "### real-time rule broken: ", 27);
      (void)!::write(STDERR_FILENO, line, std::strlen(line));
      (void)!::write(STDERR_FILENO, "\n", 1);
    }
    void* frames[48];
    backtrace_symbols_fd(frames, backtrace(frames, 48), STDERR_FILENO);
  }
  kvthread::tRealtimeScope = scope;
  tReporting = false;
}

inline bool armed() { return __builtin_expect(kvthread::tRealtimeScope != nullptr, 0); }

// The next definition of `name` after ours (the C library's, or a sanitizer's), found the
// first time (no guard variable: a static's guard may itself lock). dlsym takes the
// loader's own lock, never these.
template <typename Fn>
Fn next(std::atomic<Fn>& slot, const char* name)
{
  // Two threads may both find the slot empty; each then looks up the same symbol and stores the
  // same address. A missing symbol aborts, as there would be nothing to forward to.
  Fn f = slot.load(std::memory_order_acquire);
  if (!f) {
    f = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
    if (!f)
      std::abort();
    slot.store(f, std::memory_order_release);
  }
  return f;
}

// ThreadSanitizer keeps its own operator new and delete, and judges the library's hand-offs
// by who called them: under it the allocation hooks are left out (the plain and ASan builds
// check allocations).
#if !defined(__SANITIZE_THREAD__)
#if !defined(__SANITIZE_ADDRESS__)
void* allocate(std::size_t n)
{
  if (armed())
    violation("an allocation (operator new)");
  // malloc(0) may return null, which the loop below would take for a failure.
  if (n == 0)
    n = 1;
  for (;;) {
    if (void* p = std::malloc(n))
      return p;
    // The standard protocol for operator new: the handler frees something, throws or ends the
    // program, and if it returns the allocation is tried again. Null with no handler set leaves
    // the caller to throw bad_alloc or return null.
    std::new_handler h = std::get_new_handler();
    if (!h)
      return nullptr;
    h();
  }
}

void* allocateAligned(std::size_t n, std::align_val_t align)
{
  if (armed())
    violation("an allocation (operator new)");
  // posix_memalign wants a power of two that is a multiple of the pointer size: with 8-byte
  // pointers a request for 4 becomes 8, while 64 stays 64.
  const std::size_t a = std::max(std::size_t(align), sizeof(void*));
  for (;;) {
    void* p = nullptr;
    if (posix_memalign(&p, a, n ? n : 1) == 0)
      return p;
    std::new_handler h = std::get_new_handler();
    if (!h)
      return nullptr;
    h();
  }
}

void release(void* p) noexcept
{
  if (p && armed())
    violation("a free (operator delete)");
  std::free(p);
}
#endif
#endif // !__SANITIZE_THREAD__

// Every failure of a test that broke a real-time rule while it ran.
class RealtimeRuleListener : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override { kvtest::resetRealtimeViolations(); }
  void OnTestEnd(const ::testing::TestInfo&) override
  {
    // End events reach the listeners in reverse order of appending, so this failure is added
    // before the default printer reports the test.
    if (const uint64_t n = gThisTest.load(std::memory_order_acquire))
      ADD_FAILURE() << "the real-time path broke its rules " << n
                    << " time(s) during this test; the first: " << kvtest::firstRealtimeViolation()
                    << " (backtraces on standard error)";
  }
};

} // namespace

namespace kvtest {

// Has to run before RUN_ALL_TESTS, and once: a second call would append a second listener and
// report each failure twice. GoogleTest owns the appended listener.
void installThreadRuleChecks()
{
  kvthread::setFatal(true);
  void* frames[4];
  (void)backtrace(frames, 4);
  ::testing::UnitTest::GetInstance()->listeners().Append(new RealtimeRuleListener);
}

uint64_t realtimeViolations() { return gTotal.load(std::memory_order_acquire); }

// The text is that of the first violation since the last reset, which the listener does at each
// test's start; empty if there was none.
std::string firstRealtimeViolation()
{
  return gFirstReady.load(std::memory_order_acquire) ? std::string(gFirst) : std::string();
}

// Leaves gTotal alone, so realtimeViolations() keeps its running sum while the next violation is
// again number 0 and is traced.
void resetRealtimeViolations()
{
  gThisTest.store(0, std::memory_order_release);
  gFirstReady.store(false, std::memory_order_release);
}

} // namespace kvtest

// ---- the replacements ----

#if !defined(__SANITIZE_THREAD__)
#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer each forwards to the sanitizer's own, which goes on telling new
// from new[] from malloc and a wrong size at delete.
#define KV_NEXT_(type, mangled)                           \
  next(                                                   \
      []() -> std::atomic<type>& {                        \
        static constinit std::atomic<type> slot{nullptr}; \
        return slot;                                      \
      }(),                                                \
      mangled)
// Each use expands KV_NEXT_ to a lambda of its own, hence a separate slot per operator. params is
// pasted into both the definition and the function pointer's type, so a noexcept written there
// reaches both.
#define KV_NEW_(op, params, args, mangled)         \
  void* operator op params                         \
  {                                                \
    if (armed())                                   \
      violation("an allocation (operator new)");   \
    return KV_NEXT_(void*(*)params, mangled) args; \
  }
#define KV_DELETE_(op, params, args, mangled) \
  void operator op params noexcept            \
  {                                           \
    if (p && armed())                         \
      violation("a free (operator delete)");  \
    KV_NEXT_(void(*) params, mangled) args;   \
  }
using Nothrow = const std::nothrow_t&;
// The strings are Itanium C++ ABI names, where m is a size_t that is unsigned long. A wrong one
// shows only at run time, when next() finds nothing and aborts.
KV_NEW_(new, (std::size_t n), (n), "_Znwm")
KV_NEW_(new[], (std::size_t n), (n), "_Znam")
KV_NEW_(new, (std::size_t n, Nothrow t) noexcept, (n, t), "_ZnwmRKSt9nothrow_t")
KV_NEW_(new[], (std::size_t n, Nothrow t) noexcept, (n, t), "_ZnamRKSt9nothrow_t")
KV_NEW_(new, (std::size_t n, std::align_val_t a), (n, a), "_ZnwmSt11align_val_t")
KV_NEW_(new[], (std::size_t n, std::align_val_t a), (n, a), "_ZnamSt11align_val_t")
KV_NEW_(new, (std::size_t n, std::align_val_t a, Nothrow t) noexcept, (n, a, t),
        "_ZnwmSt11align_val_tRKSt9nothrow_t")
KV_NEW_(new[], (std::size_t n, std::align_val_t a, Nothrow t) noexcept, (n, a, t),
        "_ZnamSt11align_val_tRKSt9nothrow_t")
KV_DELETE_(delete, (void* p), (p), "_ZdlPv")
KV_DELETE_(delete[], (void* p), (p), "_ZdaPv")
KV_DELETE_(delete, (void* p, std::size_t n), (p, n), "_ZdlPvm")
KV_DELETE_(delete[], (void* p, std::size_t n), (p, n), "_ZdaPvm")
KV_DELETE_(delete, (void* p, Nothrow t), (p, t), "_ZdlPvRKSt9nothrow_t")
KV_DELETE_(delete[], (void* p, Nothrow t), (p, t), "_ZdaPvRKSt9nothrow_t")
KV_DELETE_(delete, (void* p, std::align_val_t a), (p, a), "_ZdlPvSt11align_val_t")
KV_DELETE_(delete[], (void* p, std::align_val_t a), (p, a), "_ZdaPvSt11align_val_t")
KV_DELETE_(delete, (void* p, std::size_t n, std::align_val_t a), (p, n, a),
           "_ZdlPvmSt11align_val_t")
KV_DELETE_(delete[], (void* p, std::size_t n, std::align_val_t a), (p, n, a),
           "_ZdaPvmSt11align_val_t")
KV_DELETE_(delete, (void* p, std::align_val_t a, Nothrow t), (p, a, t),
           "_ZdlPvSt11align_val_tRKSt9nothrow_t")
KV_DELETE_(delete[], (void* p, std::align_val_t a, Nothrow t), (p, a, t),
           "_ZdaPvSt11align_val_tRKSt9nothrow_t")
#else

void* operator new(std::size_t n)
{
  if (void* p = allocate(n))
    return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new(std::size_t n, std::align_val_t a)
{
  if (void* p = allocateAligned(n, a))
    return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a) { return operator new(n, a); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept
{
  return allocateAligned(n, a);
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept
{
  return allocateAligned(n, a);
}
// This form and those below can ignore size and alignment: memory from malloc and from
// posix_memalign both goes back through free.
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
#endif
#endif // !__SANITIZE_THREAD__

// ThreadSanitizer intercepts these itself and must keep seeing every lock.
#if !defined(__SANITIZE_THREAD__)
namespace {
// These slots are constant-initialised to null, so the hooks work for locks taken while static
// constructors are still running.
std::atomic<int (*)(pthread_mutex_t*)> gMutexLock{nullptr};
std::atomic<int (*)(pthread_mutex_t*, const timespec*)> gTimedLock{nullptr};
std::atomic<int (*)(pthread_mutex_t*, clockid_t, const timespec*)> gClockLock{nullptr};
std::atomic<int (*)(pthread_rwlock_t*)> gReadLock{nullptr};
std::atomic<int (*)(pthread_rwlock_t*)> gWriteLock{nullptr};
} // namespace

// The check comes before the call, so an uncontended lock counts too. Trying a lock and unlocking
// have no hook here.
extern "C" int pthread_mutex_lock(pthread_mutex_t* m)
{
  if (armed())
    violation("a lock (pthread_mutex_lock)");
  return next(gMutexLock, "pthread_mutex_lock")(m);
}

extern "C" int pthread_mutex_timedlock(pthread_mutex_t* m, const timespec* until)
{
  if (armed())
    violation("a lock (pthread_mutex_timedlock)");
  return next(gTimedLock, "pthread_mutex_timedlock")(m, until);
}

extern "C" int pthread_mutex_clocklock(pthread_mutex_t* m, clockid_t clock, const timespec* until)
{
  if (armed())
    violation("a lock (pthread_mutex_clocklock)");
  return next(gClockLock, "pthread_mutex_clocklock")(m, clock, until);
}

extern "C" int pthread_rwlock_rdlock(pthread_rwlock_t* l)
{
  if (armed())
    violation("a lock (pthread_rwlock_rdlock)");
  return next(gReadLock, "pthread_rwlock_rdlock")(l);
}

extern "C" int pthread_rwlock_wrlock(pthread_rwlock_t* l)
{
  if (armed())
    violation("a lock (pthread_rwlock_wrlock)");
  return next(gWriteLock, "pthread_rwlock_wrlock")(l);
}
#endif
