/*
 * Keeps the armed faults in one list under a mutex and mirrors the list's length in an atomic, so
 * a caller can skip the lock while nothing is armed. Each change to the list refreshes that mirror
 * before the lock is released.
 */
#include "FaultSwitch.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "ThreadCheck.h"

namespace {
struct Fault {
  std::string operation;
  OSStatus status;
  OSType cls;
  OSType id;
  int remaining;
};
std::mutex gLock;
std::vector<Fault> gFaults;
std::atomic<int> gArmed{0};
} // namespace

namespace kvfault {
void arm(std::string_view operation, OSStatus status, OSType cls, OSType id, int times)
{
  std::lock_guard lock(gLock);
  gFaults.push_back({std::string(operation), status, cls, id, times});
  gArmed.store(int(gFaults.size()), std::memory_order_release);
}

void clear()
{
  std::lock_guard lock(gLock);
  gFaults.clear();
  gArmed.store(0, std::memory_order_release);
}

bool anyArmed() { return gArmed.load(std::memory_order_relaxed) != 0; }

std::optional<OSStatus> take(std::string_view operation, OSType cls, OSType id)
{
  KV_REALTIME_EXEMPT(); // only reached with a fault armed: a test's own instrument
  std::lock_guard lock(gLock);
  for (auto it = gFaults.begin(); it != gFaults.end(); ++it) {
    // Faults are tried in arming order, so of two that match a call the later one waits until the
    // earlier is used up.
    if (it->operation != operation || (it->cls && it->cls != cls) || (it->id && it->id != id))
      continue;
    const OSStatus s = it->status;
    // Lowered before the test, so a count of 0 still fires once.
    if (--it->remaining <= 0)
      gFaults.erase(it);
    gArmed.store(int(gFaults.size()), std::memory_order_release);
    return s;
  }
  return std::nullopt;
}
} // namespace kvfault
