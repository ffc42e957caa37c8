// Pooled frame buffers: a frame's memory is reused once its last holder, on whatever
// thread, lets go, and a buffer outliving its pool is simply freed.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "Media/FrameBuffer.h"

namespace {

TEST(FrameBufferPool, CopiesAndReusesTheMemoryTheLastHolderGivesBack)
{
  auto pool = FrameBufferPool::create(2);
  const std::vector<uint8_t> bytes{1, 2, 3, 4, 5};
  auto a = pool->copy(bytes);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->bytes, bytes);
  const uint8_t* memory = a->bytes.data();

  // Shared by reference: the copy a writer holds is the same memory.
  FrameBufferRef held = a;
  a.reset();
  EXPECT_EQ(pool->freeCount(), 0u);
  // Let go on another thread, as the writer does.
  std::thread([h = std::move(held)]() mutable { h.reset(); }).join();
  EXPECT_EQ(pool->freeCount(), 1u);

  auto b = pool->copy(std::vector<uint8_t>{9, 8, 7, 6, 5});
  EXPECT_EQ(b->bytes.data(), memory);
  EXPECT_EQ(b->bytes, (std::vector<uint8_t>{9, 8, 7, 6, 5}));
  EXPECT_EQ(pool->freeCount(), 0u);
  EXPECT_EQ(pool->take(3)->bytes.size(), 3u);
}

TEST(FrameBufferPool, KeepsNoMoreThanAskedAndOutlivesNothing)
{
  auto pool = FrameBufferPool::create(2);
  std::vector<std::shared_ptr<FrameBuffer>> many;
  for (int i = 0; i < 5; ++i)
    many.push_back(pool->take(1000));
  many.clear();
  EXPECT_EQ(pool->freeCount(), 2u);

  // A buffer still held when its pool goes is freed by its last holder.
  auto survivor = pool->copy(std::vector<uint8_t>(64, 0x5a));
  pool.reset();
  EXPECT_EQ(survivor->bytes[63], 0x5a);
  survivor.reset(); // no pool to go back to: freed, no crash (and none under ASan)
}

} // namespace
