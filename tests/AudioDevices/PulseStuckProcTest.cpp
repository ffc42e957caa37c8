// A Pulse capture whose input proc stops returning (an effect that hangs inside it): the
// proc runs on the main loop holding its lock, and stopping the device must not wait for
// it without bound; once the proc returns, the device records again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "Devices/AudioDevice.h"
#include "TestSupport.h"

using namespace kvdev;
using namespace std::chrono_literals;

namespace {

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds t)
{
  return kvtest::pollUntil(done, t, 5ms);
}

// Counts buffers; from the `holdAfter`-th on it does not return while `hold` is set.
struct HeldProc {
  std::atomic<uint64_t> buffers{0};
  std::atomic<bool> hold{true};
  std::atomic<bool> held{false};
  uint64_t holdAfter = 5;
  static void proc(void* self, const float*, uint32_t, int64_t)
  {
    auto* p = static_cast<HeldProc*>(self);
    if (++p->buffers >= p->holdAfter) {
      p->held = true;
      while (p->hold.load())
        std::this_thread::yield();
      p->held = false;
    }
  }
};

TEST(PulseStuckProc, StoppingADeviceWhoseProcDoesNotReturnReturnsAndTheDeviceRecordsAgainAfter)
{
  REQUIRE_PULSE();
  auto registry = AudioDeviceRegistry::create(kAudioBackendPulse);
  auto dev = registry->open("pulse:kv_sine");
  ASSERT_TRUE(dev);
  ASSERT_EQ(dev->setRecordFormat(canonicalFloatFormat(48000, 1)), noErr);
  HeldProc stuck;
  ASSERT_EQ(dev->startInput(&HeldProc::proc, &stuck, 480), noErr);
  ASSERT_TRUE(waitFor([&] { return stuck.held.load(); }, 10s)) << "the proc was never held";

  const auto t0 = std::chrono::steady_clock::now();
  dev->stopInput();
  const auto took = std::chrono::steady_clock::now() - t0;
  // Bounded (5 s and a loaded machine's slack), not for ever; the proc is still held.
  EXPECT_LT(took, 9s);
  EXPECT_TRUE(stuck.held.load());
  // While the loop is still held the device refuses to start rather than wait.
  HeldProc fresh;
  fresh.holdAfter = ~0ull;
  EXPECT_EQ(dev->startInput(&HeldProc::proc, &fresh, 480), deviceBusy);

  // The proc returns: it is not called again, and the device records once more.
  const uint64_t before = stuck.buffers.load();
  stuck.hold = false;
  ASSERT_TRUE(waitFor([&] { return !stuck.held.load(); }, 5s));
  ASSERT_TRUE(waitFor([&] { return dev->startInput(&HeldProc::proc, &fresh, 480) == noErr; }, 5s));
  EXPECT_TRUE(waitFor([&] { return fresh.buffers.load() >= 20; }, 10s));
  dev->stopInput();
  EXPECT_EQ(stuck.buffers.load(), before) << "the abandoned proc was called after its stop";
}

} // namespace
