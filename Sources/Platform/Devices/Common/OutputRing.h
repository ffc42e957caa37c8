#pragma once
// The preview ring of one source of a device (PreviewRingWriter): one producer (the
// source's audio thread, through writeOutput) and one consumer (the backend's output thread). Lock-free and allocation
// free after construction. When full, the producer drops the oldest samples by moving the
// read index itself; the consumer commits its read with a compare-and-swap, so a read that
// raced with such a drop is discarded rather than played twice.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <vector>

namespace kvdev {

class OutputRing {
public:
  explicit OutputRing(size_t capacitySamples) : mData(std::max<size_t>(capacitySamples, 1)) {}

  size_t capacity() const { return mData.size(); }

  // Producer. Real-time safe.
  void write(const float* samples, size_t count)
  {
    const size_t cap = mData.size();
    if (count > cap) {  // keep only the newest
      samples += count - cap;
      count = cap;
    }
    uint64_t w = mWrite.load(std::memory_order_relaxed);
    uint64_t r = mRead.load(std::memory_order_acquire);
    if (w + count - r > cap) {
      const uint64_t newRead = w + count - cap;
      while (r < newRead &&
             !mRead.compare_exchange_weak(r, newRead, std::memory_order_acq_rel)) {
      }
      mDropped.fetch_add(1, std::memory_order_relaxed);
    }
    for (size_t i = 0; i < count; ++i)
      mData[(w + i) % cap] = samples[i];
    mWrite.store(w + count, std::memory_order_release);
  }

  // Consumer: copies up to `count` samples; returns how many.
  size_t read(float* out, size_t count)
  {
    const size_t cap = mData.size();
    for (;;) {
      uint64_t r = mRead.load(std::memory_order_acquire);
      const uint64_t w = mWrite.load(std::memory_order_acquire);
      const size_t n = size_t(std::min<uint64_t>(count, w - r));
      for (size_t i = 0; i < n; ++i)
        out[i] = mData[(r + i) % cap];
      if (mRead.compare_exchange_strong(r, r + n, std::memory_order_acq_rel))
        return n;
    }
  }

  // Consumer: forgets the oldest `count` samples (at most what is queued), whole frames
  // being the caller's business.
  void skip(size_t count)
  {
    uint64_t r = mRead.load(std::memory_order_acquire);
    for (;;) {
      const uint64_t w = mWrite.load(std::memory_order_acquire);
      const uint64_t to = r + std::min<uint64_t>(count, w - r);
      if (mRead.compare_exchange_weak(r, to, std::memory_order_acq_rel))
        return;
    }
  }

  // Consumer: forgets what is queued.
  void clear()
  {
    uint64_t r = mRead.load(std::memory_order_acquire);
    while (!mRead.compare_exchange_weak(r, mWrite.load(std::memory_order_acquire),
                                        std::memory_order_acq_rel)) {
    }
  }

  size_t available() const
  {
    return size_t(mWrite.load(std::memory_order_acquire) - mRead.load(std::memory_order_acquire));
  }
  uint64_t overflows() const { return mDropped.load(std::memory_order_relaxed); }
  // Samples written since construction: a consumer tells from it whether the producer wrote.
  uint64_t written() const { return mWrite.load(std::memory_order_acquire); }

private:
  std::vector<float> mData;
  std::atomic<uint64_t> mWrite{0};
  std::atomic<uint64_t> mRead{0};
  std::atomic<uint64_t> mDropped{0};
};

} // namespace kvdev
