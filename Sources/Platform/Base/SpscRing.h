#pragma once
// A ring of values between one producer thread and one consumer thread, lock-free. The
// capacity is rounded up to a power of two. Nothing is ever dropped: a producer asks
// space() and writes at most that much, a consumer asks available() and reads at most that.
//
// Threads: init() before either side runs; space() and write() on the producer's thread
// (real-time safe: no allocation, no lock, no wait); available() and read() on the
// consumer's.
#include <atomic>
#include <cstddef>
#include <vector>

template <class T>
class SpscRing {
public:
  void init(size_t capacity)
  {
    size_t n = 1;
    while (n < capacity)
      n <<= 1;
    mBuf.assign(n, T{});
    mMask = mBuf.size() - 1;
  }
  size_t capacity() const { return mBuf.size(); }

  // ---- producer ----
  size_t space() const
  {
    return mBuf.size() -
           (mHead.load(std::memory_order_relaxed) - mTail.load(std::memory_order_acquire));
  }
  void write(const T* p, size_t n) // n <= space()
  {
    const size_t h = mHead.load(std::memory_order_relaxed);
    for (size_t i = 0; i < n; ++i)
      mBuf[(h + i) & mMask] = p[i];
    mHead.store(h + n, std::memory_order_release);
  }

  // ---- consumer ----
  size_t available() const
  {
    return mHead.load(std::memory_order_acquire) - mTail.load(std::memory_order_relaxed);
  }
  void read(T* p, size_t n) // n <= available()
  {
    const size_t t = mTail.load(std::memory_order_relaxed);
    for (size_t i = 0; i < n; ++i)
      p[i] = mBuf[(t + i) & mMask];
    mTail.store(t + n, std::memory_order_release);
  }

private:
  std::vector<T> mBuf;
  size_t mMask = 0;
  std::atomic<size_t> mHead{0};
  std::atomic<size_t> mTail{0};
};
