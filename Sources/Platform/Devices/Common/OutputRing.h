#pragma once
// The preview ring of one source of a device (PreviewRingWriter): one producer (the
// source's audio thread, through writeOutput) and one consumer (the backend's output thread). Lock-free and allocation
// free after construction.
//
// Each index has one owner, so a slot is never written while the consumer may be copying
// it: the producer moves the write index and writes only slots the consumer has given
// back; the consumer alone moves the read index. When the ring holds more than its
// capacity the producer asks the consumer to skip the oldest (the skip index), which it
// does at its next read: so the newest sound stays and the latency stays bounded. The
// storage is twice the capacity, so that the producer has room for what it asked to
// skip; only a consumer that has stopped reading lets it fill, and then what does not
// fit is dropped (counted too).
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <vector>

namespace kvdev {

class OutputRing {
public:
  explicit OutputRing(size_t capacitySamples)
      : mCapacity(std::max<size_t>(capacitySamples, 1)), mData(2 * mCapacity)
  {
  }

  size_t capacity() const { return mCapacity; }

  // Producer. Real-time safe.
  void write(const float* samples, size_t count)
  {
    mOffered.store(mOffered.load(std::memory_order_relaxed) + count, std::memory_order_relaxed);
    bool over = false;
    if (count > mCapacity) { // keep only the newest
      samples += count - mCapacity;
      count = mCapacity;
      over = true;
    }
    const size_t size = mData.size();
    const uint64_t w = mWrite.load(std::memory_order_relaxed);
    const uint64_t r = mRead.load(std::memory_order_acquire);
    const size_t n = std::min(count, size - size_t(w - r));
    over |= n < count;
    for (size_t i = 0; i < n; ++i)
      mData[(w + i) % size] = samples[i];
    const uint64_t end = w + n;
    const uint64_t oldest = std::max(
        {r, mSkipTo.load(std::memory_order_relaxed), mClearTo.load(std::memory_order_acquire)});
    if (end > oldest + mCapacity) {
      mSkipTo.store(end - mCapacity, std::memory_order_release);
      over = true;
    }
    mWrite.store(end, std::memory_order_release);
    if (over)
      mDropped.fetch_add(1, std::memory_order_relaxed);
  }

  // Consumer: copies up to `count` samples; returns how many.
  size_t read(float* out, size_t count)
  {
    const size_t size = mData.size();
    const uint64_t w = mWrite.load(std::memory_order_acquire);
    const uint64_t r = oldest(w);
    const size_t n = size_t(std::min<uint64_t>(count, w - r));
    for (size_t i = 0; i < n; ++i)
      out[i] = mData[(r + i) % size];
    mRead.store(r + n, std::memory_order_release);
    return n;
  }

  // Consumer: forgets the oldest `count` samples (at most what is queued), whole frames
  // being the caller's business.
  void skip(size_t count)
  {
    const uint64_t w = mWrite.load(std::memory_order_acquire);
    const uint64_t r = oldest(w);
    mRead.store(r + std::min<uint64_t>(count, w - r), std::memory_order_release);
  }

  // Consumer: forgets the oldest whole frames of `channels` samples, up to `count`
  // samples, as long as no sample of a frame stands above `level` in magnitude; returns
  // the samples forgotten (a sound in the way stops it: it is heard, not cut).
  size_t skipQuiet(size_t count, uint32_t channels, float level)
  {
    const size_t size = mData.size();
    const uint64_t w = mWrite.load(std::memory_order_acquire);
    const uint64_t r = oldest(w);
    const uint64_t most = std::min<uint64_t>(count, w - r) / channels * channels;
    uint64_t n = 0;
    for (; n < most; n += channels) {
      bool quiet = true;
      for (uint32_t c = 0; c < channels && quiet; ++c) {
        const float x = mData[(r + n + c) % size];
        quiet = x <= level && x >= -level;
      }
      if (!quiet)
        break;
    }
    mRead.store(r + n, std::memory_order_release);
    return size_t(n);
  }

  // Any thread: forgets what is queued now. The consumer lets it go at its next read or
  // skip.
  void clear()
  {
    const uint64_t w = mWrite.load(std::memory_order_acquire);
    uint64_t to = mClearTo.load(std::memory_order_relaxed);
    while (to < w && !mClearTo.compare_exchange_weak(to, w, std::memory_order_acq_rel)) {
    }
  }

  size_t available() const
  {
    const uint64_t w = mWrite.load(std::memory_order_acquire);
    return size_t(w - oldest(w));
  }
  // Writes that lost samples: the oldest skipped for them, or what did not fit.
  uint64_t overflows() const { return mDropped.load(std::memory_order_relaxed); }
  // Samples offered since construction, dropped ones too: a consumer tells from it
  // whether the producer wrote.
  uint64_t written() const { return mOffered.load(std::memory_order_relaxed); }

private:
  // The oldest sample still queued, given the write index `w` read before.
  uint64_t oldest(uint64_t w) const
  {
    const uint64_t r =
        std::max({mRead.load(std::memory_order_acquire), mSkipTo.load(std::memory_order_acquire),
                  mClearTo.load(std::memory_order_acquire)});
    return std::min(r, w);
  }

  const size_t mCapacity;
  std::vector<float> mData;          // twice the capacity
  std::atomic<uint64_t> mWrite{0};   // the producer's
  std::atomic<uint64_t> mSkipTo{0};  // the producer's: the consumer skips up to here
  std::atomic<uint64_t> mRead{0};    // the consumer's
  std::atomic<uint64_t> mClearTo{0}; // anyone's: the consumer skips up to here
  std::atomic<uint64_t> mDropped{0};
  std::atomic<uint64_t> mOffered{0}; // the producer's
};

} // namespace kvdev
