#pragma once
// The preview side of a device as writeOutput sees it: the ring the backend's output thread
// plays from, published to the real-time writer.
//
// Threads:
// - ringFor(), publish() and unpublish() on the device's callers' threads (startOutput,
//   stopOutput), never at the same time as each other for one device;
// - write() on the channel's audio thread: real-time, never blocks, allocates nothing.
// Rings are kept for the device's life (one per size), so write() never sees one freed.
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "Devices/Common/OutputRing.h"

namespace kvdev {

class PreviewRingWriter {
public:
  // A ring of `capacitySamples`, emptied of what an earlier run left.
  OutputRing* ringFor(size_t capacitySamples)
  {
    std::lock_guard lock(mLock);
    OutputRing* ring = nullptr;
    for (auto& r : mRings)
      if (r->capacity() == capacitySamples)
        ring = r.get();
    if (!ring) {
      mRings.push_back(std::make_unique<OutputRing>(capacitySamples));
      ring = mRings.back().get();
    }
    ring->clear();
    return ring;
  }

  // From now on write() fills `ring` with frames of `channels` samples.
  void publish(OutputRing* ring, uint32_t channels)
  {
    mChannels.store(channels, std::memory_order_relaxed);
    mRing.store(ring, std::memory_order_release);
    mRunning.store(true, std::memory_order_release);
  }
  // write() drops what it is given from now on.
  void unpublish() { mRunning.store(false, std::memory_order_release); }
  bool running() const { return mRunning.load(std::memory_order_acquire); }

  // Real-time.
  void write(const float* interleaved, uint32_t frames)
  {
    if (!interleaved || !mRunning.load(std::memory_order_acquire))
      return;
    if (OutputRing* ring = mRing.load(std::memory_order_acquire))
      ring->write(interleaved, size_t(frames) * mChannels.load(std::memory_order_relaxed));
  }

private:
  // callers' threads, under mLock
  std::mutex mLock;
  std::vector<std::unique_ptr<OutputRing>> mRings;

  // crosses to the audio thread
  std::atomic<OutputRing*> mRing{nullptr};
  std::atomic<uint32_t> mChannels{0};
  std::atomic<bool> mRunning{false};
};

} // namespace kvdev
