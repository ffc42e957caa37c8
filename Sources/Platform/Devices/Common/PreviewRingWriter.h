#pragma once
// The preview side of a device: one ring per source (a producer of writeOutput, such as
// the tracks recording from one input device), mixed by the backend's output thread, each
// kept at the output's latency target.
//
// Mixing: sources write in blocks at times of their own. The output takes as much as the
// fullest source has and never waits for one that is behind: that one's block goes out
// with the next request, so each source is late only by what it queues itself, which the
// target below bounds.
//
// Keeping the target: what a source has queued is its ring's fill plus what the output
// holds itself (the sound server's buffer and latency, which the backend tells; a driver
// kept full tells nothing). Its least value over a window (a fraction of a second) is the
// margin the output really needs plus any standing excess: audio piled up after a late
// wake-up of the producer or while the output was starved, which would otherwise stay
// queued for good, since a source makes audio exactly as fast as the output plays it. At
// the end of a window an excess beyond the hysteresis is skipped from the ring as it
// comes, oldest first, and a margin short of half the target is made up once with
// silence; a burst beyond the burst limit (a long stall) is cut at once. So the latency
// comes back to the target instead of ratcheting up, and the server's buffer never grows.
//
// Threads:
// - start(), stop() on the device's callers' threads (startOutput, stopOutput), never at
//   the same time as each other for one device;
// - write() on a source's audio thread: real-time, never blocks, allocates nothing; one
//   thread at a time per source, sources on threads of their own;
// - readyFrames(), mix(), observe() on the backend's output thread (one at a time):
//   real-time.
// Rings are kept for the device's life (one set per size), so write() never sees one freed.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "Base/Clock.h"
#include "Devices/AudioDevice.h"
#include "Devices/Common/OutputRing.h"
#include "Base/ThreadCheck.h"

namespace kvdev {

class PreviewRingWriter {
public:
  struct Shape {
    uint32_t channels = 0;
    size_t capacityFrames = 0;   // what a source may queue at most
    size_t targetFrames = 0;     // a source's least queue (ring and output) over a window
    size_t hysteresisFrames = 0; // beyond the target, left alone
    size_t burstFrames = 0;      // a ring beyond this is cut back to the target at once
    int64_t windowNs = 0;        // between two looks at the excess
    bool makeUpMargin = false;   // the output tells its queue: a short margin gets silence
    // Above 0: an excess is skipped only where it is this quiet (no click of a monitored
    // input is cut to keep the target; a sound in the way is heard and the excess waits
    // for a pause); a burst is cut whatever it holds.
    float quietLevel = 0;
  };

  // Empties the rings of what an earlier run left; from now on write() fills them.
  void start(const Shape& shape)
  {
    std::lock_guard lock(mLock);
    const size_t capacity =
        std::max<size_t>(shape.capacityFrames, 1) * std::max<uint32_t>(shape.channels, 1);
    RingSet* set = nullptr;
    for (auto& s : mSets)
      if (s->capacity == capacity)
        set = s.get();
    if (!set) {
      mSets.push_back(std::make_unique<RingSet>(capacity));
      set = mSets.back().get();
    }
    for (auto& r : set->rings)
      r->clear();
    mShape = shape;
    mShape.channels = std::max<uint32_t>(shape.channels, 1);
    mWindowStartNs = 0;
    mLow.fill(kNoLow);
    mDebt.fill(0);
    mActive.fill(false);
    mPad = 0;
    for (uint32_t i = 0; i < kAudioOutputSources; ++i)
      mLastWritten[i] = set->rings[i]->written();
    mSkipped.store(0, std::memory_order_relaxed);
    mSet.store(set, std::memory_order_release);
    mChannels.store(mShape.channels, std::memory_order_relaxed);
    mRunning.store(true, std::memory_order_release);
  }
  // The output thread: a new target, once the output has told what it needs.
  void retarget(size_t targetFrames)
  {
    mShape.targetFrames = targetFrames;
    mLow.fill(kNoLow);
  }
  size_t targetFrames() const { return mShape.targetFrames; }
  // write() drops what it is given from now on.
  void stop() { mRunning.store(false, std::memory_order_release); }
  bool running() const { return mRunning.load(std::memory_order_acquire); }

  // Real-time.
  void write(uint32_t source, const float* interleaved, uint32_t frames)
  {
    KV_REALTIME_SCOPE("monitor: preview write");
    if (!interleaved || source >= kAudioOutputSources || !mRunning.load(std::memory_order_acquire))
      return;
    if (RingSet* set = mSet.load(std::memory_order_acquire))
      set->rings[source]->write(interleaved,
                                size_t(frames) * mChannels.load(std::memory_order_relaxed));
  }

  // ---- the output thread ----

  // Frames the output could take now (see Mixing above), silence owed included.
  size_t readyFrames() const
  {
    RingSet* set = mSet.load(std::memory_order_acquire);
    if (!set)
      return 0;
    const uint32_t ch = mShape.channels;
    size_t most = 0;
    for (uint32_t s = 0; s < kAudioOutputSources; ++s) {
      const size_t n = set->rings[s]->available() / ch;
      most = std::max(most, n > mDebt[s] ? n - mDebt[s] : 0);
    }
    return mPad + most;
  }

  // Whether any source has sound queued, skips owed or not (a stalled output's test).
  bool anyQueued() const
  {
    RingSet* set = mSet.load(std::memory_order_acquire);
    if (!set)
      return false;
    for (uint32_t s = 0; s < kAudioOutputSources; ++s)
      if (set->rings[s]->available() > 0)
        return true;
    return false;
  }

  // Real-time. Writes `frames` frames into `out`: silence owed, then the sum of every
  // source, silence where a source had less. Returns the frames that carried something.
  // `outputQueued`: what the output holds once these are written.
  size_t mix(float* out, size_t frames, size_t outputQueued)
  {
    KV_REALTIME_SCOPE("monitor: preview mix");
    const uint32_t ch = mShape.channels;
    std::fill(out, out + frames * ch, 0.0f);
    RingSet* set = mSet.load(std::memory_order_acquire);
    if (!set)
      return 0;
    const size_t pad = std::min(mPad, frames);
    mPad -= pad;
    out += pad * ch;
    const size_t room = frames - pad;
    size_t most = 0;
    for (uint32_t s = 0; s < kAudioOutputSources && room; ++s) {
      OutputRing& ring = *set->rings[s];
      if (ring.available() / ch > mShape.burstFrames) { // a stall: only the newest plays
        cut(ring, ring.available() / ch - mShape.targetFrames);
        mDebt[s] = 0;
      }
      if (mDebt[s]) {
        const size_t d = std::min(mDebt[s], ring.available() / ch);
        if (mShape.quietLevel > 0) {
          const size_t n = ring.skipQuiet(d * ch, ch, mShape.quietLevel) / ch;
          mSkipped.fetch_add(n, std::memory_order_relaxed);
          mDebt[s] -= n;
        } else {
          cut(ring, d);
          mDebt[s] -= d;
        }
      }
      const size_t want = std::min(ring.available() / ch, room) * ch;
      size_t done = 0;
      while (done < want) {
        const size_t n =
            ring.read(mScratch.data(), std::min(mScratch.size() / ch * ch, want - done));
        if (n == 0)
          break;
        for (size_t i = 0; i < n; ++i)
          out[done + i] += mScratch[i];
        done += n;
      }
      most = std::max(most, done / ch);
    }
    observe(outputQueued);
    return pad + most;
  }

  // Real-time. The output holds `outputQueued` frames now (and took nothing, or just took
  // its share in mix).
  void observe(size_t outputQueued)
  {
    RingSet* set = mSet.load(std::memory_order_acquire);
    if (!set)
      return;
    const uint32_t ch = mShape.channels;
    for (uint32_t s = 0; s < kAudioOutputSources; ++s) {
      OutputRing& ring = *set->rings[s];
      const size_t left = ring.available() / ch;
      if (left == 0 && !mActive[s] && ring.written() == mLastWritten[s])
        continue; // a source that is not writing has nothing to keep
      mLow[s] = std::min(mLow[s], left + outputQueued);
    }
    const int64_t now = steadyNowNs();
    if (mWindowStartNs == 0)
      mWindowStartNs = now;
    if (now - mWindowStartNs < mShape.windowNs)
      return;
    mWindowStartNs = now;
    size_t shortest = kNoLow;
    for (uint32_t s = 0; s < kAudioOutputSources; ++s) {
      const uint64_t w = set->rings[s]->written();
      mActive[s] = w != mLastWritten[s];
      mLastWritten[s] = w;
      if (mLow[s] != kNoLow) {
        if (mLow[s] > mShape.targetFrames + mShape.hysteresisFrames)
          mDebt[s] = mLow[s] - mShape.targetFrames;
        shortest = std::min(shortest, mLow[s]);
      }
      mLow[s] = kNoLow;
    }
    if (mShape.makeUpMargin && shortest != kNoLow && shortest < mShape.targetFrames / 2)
      mPad = mShape.targetFrames - shortest;
  }

  // Frames skipped to keep the target since start() (any thread; tests, benchmarks).
  uint64_t skippedFrames() const { return mSkipped.load(std::memory_order_relaxed); }

private:
  void cut(OutputRing& ring, size_t frames)
  {
    ring.skip(frames * mShape.channels);
    mSkipped.fetch_add(frames, std::memory_order_relaxed);
  }

  static constexpr size_t kNoLow = std::numeric_limits<size_t>::max();
  struct RingSet {
    explicit RingSet(size_t capacitySamples) : capacity(capacitySamples)
    {
      for (auto& r : rings)
        r = std::make_unique<OutputRing>(capacitySamples);
    }
    size_t capacity;
    std::array<std::unique_ptr<OutputRing>, kAudioOutputSources> rings;
  };

  // callers' threads, under mLock
  std::mutex mLock;
  std::vector<std::unique_ptr<RingSet>> mSets;

  // set by start() before the output thread runs, then the output thread's
  Shape mShape;
  int64_t mWindowStartNs = 0;
  std::array<size_t, kAudioOutputSources> mLow{};
  std::array<size_t, kAudioOutputSources> mDebt{}; // to skip from the ring as it comes
  std::array<bool, kAudioOutputSources> mActive{}; // wrote in the last window
  std::array<uint64_t, kAudioOutputSources> mLastWritten{};
  size_t mPad = 0; // silence owed to the output
  std::array<float, 1024> mScratch{};

  // crosses threads
  std::atomic<RingSet*> mSet{nullptr};
  std::atomic<uint32_t> mChannels{0};
  std::atomic<bool> mRunning{false};
  std::atomic<uint64_t> mSkipped{0};
};

} // namespace kvdev
