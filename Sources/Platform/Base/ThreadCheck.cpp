#include "ThreadCheck.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kvthread {

namespace {
// Recorded before any other static initialiser runs: the thread that runs them is the one
// main() runs on. Until then (a check from another library's early constructor) every
// thread passes.
pthread_t gMain{};
std::atomic<bool> gMainKnown{false};
__attribute__((constructor(101))) void recordMainThread()
{
  gMain = pthread_self();
  gMainKnown.store(true, std::memory_order_release);
}

#ifdef NDEBUG
std::atomic<bool> gFatal{false};
#else
std::atomic<bool> gFatal{true};
#endif
} // namespace

#if defined(KV_RT_CHECKS)
constinit thread_local const char* tRealtimeScope = nullptr;
#endif

bool isMainThread()
{
  return !gMainKnown.load(std::memory_order_acquire) || pthread_equal(gMain, pthread_self());
}

void setFatal(bool fatal) { gFatal.store(fatal, std::memory_order_relaxed); }

bool fatal() { return gFatal.load(std::memory_order_relaxed); }

void ruleBroken(std::atomic<bool>& once, const char* rule, const char* file, int line,
                const char* function)
{
  const bool abortNow = fatal();
  if (once.exchange(true) && !abortNow)
    return;
  const char* base = file ? std::strrchr(file, '/') : nullptr;
  char buf[512];
  // No allocation and one write: a device thread may be the one that broke the rule.
  const int n = std::snprintf(buf, sizeof buf, "%s:%d:-[%s] ### thread rule: %s\n",
                              base ? base + 1 : (file ? file : ""), line, function ? function : "",
                              rule ? rule : "");
  if (n > 0)
    (void)!::write(STDERR_FILENO, buf, size_t(n) < sizeof buf ? size_t(n) : sizeof buf - 1);
  if (abortNow)
    std::abort();
}

} // namespace kvthread
