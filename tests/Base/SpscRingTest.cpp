/*
 * Checks a ring buffer for one writer and one reader, first on a single thread and then across
 * two. Both tests send consecutive numbers through it, so a lost, repeated or reordered value
 * shows up as a mismatch with the next number expected. Callers ask for space or available first
 * and move no more than that.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "Base/SpscRing.h"

TEST(SpscRing, CapacityRoundsUpAndWrapsWithoutLoss)
{
  SpscRing<int> r;
  r.init(5);
  ASSERT_EQ(r.capacity(), 8u);
  EXPECT_EQ(r.space(), 8u);
  EXPECT_EQ(r.available(), 0u);
  int next = 0, expect = 0;
  // Uneven writes and reads walk the indices round the end many times.
  for (int round = 0; round < 50; ++round) {
    // Three in and two out leave one more value each round, until the ring is full in the sixth.
    // From then on space limits each write to two, and 106 values pass through 8 slots in all.
    std::vector<int> in(r.space() > 3 ? 3 : r.space());
    for (int& v : in)
      v = next++;
    r.write(in.data(), in.size());
    EXPECT_EQ(r.available() + r.space(), r.capacity());
    std::vector<int> out(r.available() > 2 ? 2 : r.available());
    r.read(out.data(), out.size());
    for (int v : out)
      EXPECT_EQ(v, expect++);
  }
  std::vector<int> rest(r.available());
  r.read(rest.data(), rest.size());
  for (int v : rest)
    EXPECT_EQ(v, expect++);
  EXPECT_EQ(expect, next);
  EXPECT_EQ(r.space(), 8u);
}

TEST(SpscRing, TwoThreadsSeeEveryValueInOrder)
{
  SpscRing<uint32_t> r;
  r.init(64);
  constexpr uint32_t kCount = 200000;
  std::thread producer([&] {
    uint32_t v = 0;
    while (v < kCount) {
      // The reader can only add space in the meantime, so this count stays valid while it is used.
      // Clamping to what remains stops the producer at exactly kCount.
      const size_t n = std::min<size_t>(r.space(), kCount - v);
      for (size_t i = 0; i < n; ++i, ++v)
        r.write(&v, 1);
      if (n == 0)
        std::this_thread::yield();
    }
  });
  uint32_t expect = 0;
  bool inOrder = true;
  while (expect < kCount) {
    const size_t n = r.available();
    for (size_t i = 0; i < n; ++i) {
      uint32_t v;
      r.read(&v, 1);
      inOrder = inOrder && v == expect;
      ++expect;
    }
    if (n == 0)
      std::this_thread::yield();
  }
  producer.join();
  EXPECT_TRUE(inOrder);
  EXPECT_EQ(r.available(), 0u);
}
