/*
 * Recycles frame buffers: take() reuses one from the locked free list or makes a new one, and the
 * deleter on the pointer it returns sends the buffer back through giveBack().
 */
#include "FrameBuffer.h"

#include <cstring>

std::shared_ptr<FrameBufferPool> FrameBufferPool::create(size_t keep)
{
  // The constructor is private, so make_shared cannot reach it.
  return std::shared_ptr<FrameBufferPool>(new FrameBufferPool(keep));
}

std::shared_ptr<FrameBuffer> FrameBufferPool::take(size_t size)
{
  std::unique_ptr<FrameBuffer> b;
  {
    std::lock_guard lock(mLock);
    if (!mFree.empty()) {
      b = std::move(mFree.back());
      mFree.pop_back();
    }
  }
  if (!b)
    b = std::make_unique<FrameBuffer>();
  b->bytes.resize(size); // same-sized frames: no allocation after the first few
  // The buffer comes back here when its last holder lets go, unless the pool is gone.
  std::weak_ptr<FrameBufferPool> pool = weak_from_this();
  return std::shared_ptr<FrameBuffer>(b.release(), [pool](FrameBuffer* p) {
    if (auto owner = pool.lock())
      owner->giveBack(p);
    else
      delete p;
  });
}

std::shared_ptr<FrameBuffer> FrameBufferPool::copy(std::span<const uint8_t> bytes)
{
  auto b = take(bytes.size());
  if (!bytes.empty())
    std::memcpy(b->bytes.data(), bytes.data(), bytes.size());
  return b;
}

size_t FrameBufferPool::freeCount() const
{
  std::lock_guard lock(mLock);
  return mFree.size();
}

void FrameBufferPool::giveBack(FrameBuffer* buffer)
{
  // Declared before the lock, so when the list already holds mKeep buffers this one is freed after
  // the mutex is released.
  std::unique_ptr<FrameBuffer> owned(buffer);
  std::lock_guard lock(mLock);
  if (mFree.size() < mKeep)
    mFree.push_back(std::move(owned));
}
