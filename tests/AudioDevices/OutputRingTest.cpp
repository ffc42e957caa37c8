// The preview ring between an audio thread and a device thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "Devices/Common/OutputRing.h"

using kvdev::OutputRing;

TEST(OutputRing, KeepsOrderAndDropsTheOldestWhenFull)
{
  OutputRing ring(8);
  const float a[5] = {1, 2, 3, 4, 5};
  ring.write(a, 5);
  EXPECT_EQ(ring.available(), 5u);
  float out[16] = {};
  ASSERT_EQ(ring.read(out, 3), 3u);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[2], 3);
  // 2 left + 8 more = 10 > 8: the two oldest go.
  const float b[8] = {6, 7, 8, 9, 10, 11, 12, 13};
  ring.write(b, 8);
  EXPECT_EQ(ring.available(), 8u);
  EXPECT_EQ(ring.overflows(), 1u);
  ASSERT_EQ(ring.read(out, 16), 8u);
  EXPECT_EQ(out[0], 6);
  EXPECT_EQ(out[7], 13);
  EXPECT_EQ(ring.read(out, 4), 0u);
  // More than the whole ring at once: the newest part stays.
  float big[20];
  for (int i = 0; i < 20; ++i)
    big[i] = float(100 + i);
  ring.write(big, 20);
  ASSERT_EQ(ring.read(out, 16), 8u);
  EXPECT_EQ(out[0], 112);
  EXPECT_EQ(out[7], 119);
  // Everything offered counts as written, dropped or not (the consumer's sign of life).
  EXPECT_EQ(ring.written(), 5u + 8u + 20u);
}

// A producer and a consumer on their own threads: what comes out is always in order,
// never repeated, and nothing is lost while the consumer keeps up.
TEST(OutputRing, ProducerAndConsumerThreadsSeeOrderedData)
{
  OutputRing ring(4096);
  constexpr int kTotal = 400000;
  std::atomic<bool> done{false};
  std::thread producer([&] {
    float chunk[64];
    for (int v = 0; v < kTotal;) {
      for (int i = 0; i < 64; ++i)
        chunk[i] = float(v + i);
      ring.write(chunk, 64);
      v += 64;
      if ((v / 64) % 16 == 0)
        std::this_thread::yield();
    }
    done = true;
  });
  std::vector<float> got;
  got.reserve(kTotal);
  float buf[256];
  while (!done || ring.available()) {
    const size_t n = ring.read(buf, 256);
    got.insert(got.end(), buf, buf + n);
  }
  producer.join();
  ASSERT_FALSE(got.empty());
  size_t backwards = 0;
  for (size_t i = 1; i < got.size(); ++i)
    backwards += got[i] <= got[i - 1];
  EXPECT_EQ(backwards, 0u);
  EXPECT_LE(got.back(), float(kTotal - 1));
  // A consumer held off the CPU for longer than the storage lasts (a loaded machine: the
  // producer here runs far faster than real time) makes the producer drop what does not
  // fit, and counts it; otherwise every sample arrives, the last one last.
  if (ring.overflows() == 0) {
    EXPECT_EQ(got.size(), size_t(kTotal));
    EXPECT_EQ(got.back(), float(kTotal - 1));
  }
}

// The consumer drops the oldest samples to bring the queue back to its target, and empties
// it; neither reaches past what was written.
TEST(OutputRing, SkipAndClearDropTheOldestOnly)
{
  OutputRing ring(16);
  std::vector<float> in = {1, 2, 3, 4, 5, 6};
  ring.write(in.data(), in.size());
  ring.skip(4);
  EXPECT_EQ(ring.available(), 2u);
  float out[8] = {};
  ASSERT_EQ(ring.read(out, 8), 2u);
  EXPECT_EQ(out[0], 5);
  EXPECT_EQ(out[1], 6);
  ring.write(in.data(), 3);
  ring.skip(10); // more than queued
  EXPECT_EQ(ring.available(), 0u);
  ring.write(in.data(), 3);
  ring.clear();
  EXPECT_EQ(ring.available(), 0u);
  ring.write(in.data() + 3, 1);
  ASSERT_EQ(ring.read(out, 8), 1u);
  EXPECT_EQ(out[0], 4);
  // A clear asked for from another thread forgets only what was queued when it was asked.
  ring.write(in.data(), 3);
  ring.clear();
  ring.write(in.data() + 4, 2);
  EXPECT_EQ(ring.available(), 2u);
  ASSERT_EQ(ring.read(out, 8), 2u);
  EXPECT_EQ(out[0], 5);
  EXPECT_EQ(out[1], 6);
}

// The producer runs into a full ring again and again while the consumer copies out of
// it (a stalled output, a consumer that reads in small bites): it must never write a slot
// the consumer may be copying. Under ThreadSanitizer such a write is a reported race;
// in any build every sample read is one the producer wrote, in the order written, each
// at most once.
TEST(OutputRing, AFullRingIsNeverWrittenUnderTheConsumer)
{
  OutputRing ring(256);
  constexpr uint32_t kTotal = 1u << 20; // exact in a float
  std::atomic<bool> done{false};
  std::thread producer([&] {
    float chunk[96];
    for (uint32_t v = 0; v < kTotal;) {
      const uint32_t n = std::min<uint32_t>(96, kTotal - v);
      for (uint32_t i = 0; i < n; ++i)
        chunk[i] = float(v + i + 1);
      ring.write(chunk, n);
      v += n;
    }
    done = true;
  });
  std::vector<float> got;
  got.reserve(kTotal);
  float buf[40];
  for (uint32_t k = 0; !done.load() || ring.available(); ++k) {
    const size_t n = ring.read(buf, 1 + k % 40);
    got.insert(got.end(), buf, buf + n);
    if (k % 7 == 0)
      ring.skip(3);
  }
  producer.join();
  ASSERT_FALSE(got.empty());
  size_t bad = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    const float v = got[i];
    const bool written = v >= 1 && v <= float(kTotal) && v == std::floor(v);
    const bool after = i == 0 || v > got[i - 1];
    bad += !(written && after);
  }
  EXPECT_EQ(bad, 0u) << "a sample the producer never wrote there, repeated or out of order";
  EXPECT_GT(ring.overflows(), 0u) << "the ring never ran full: the test shows nothing";
}
