#pragma once
// The record device's levels ("audr"/"aplv" and "phlv") for the panel's channel strips.
// Every strip polls both arrays twenty times a second, and every array holds all the
// recorded channels: one read serves all the strips that poll at the same moment (their
// timers fire together, in one pass of the event loop), so sixteen strips cost two reads a
// tick instead of thirty-two. The values land in storage held here; nothing is allocated.
//
// "The same moment": a read answers the polls that come within kShareTime after it,
// with what the channel answered then (status, size used, bytes); a later poll reads
// again. invalidate() forgets the values (the channel map changed).
//
// Threads: main thread only.
#include <array>
#include <chrono>
#include <cstdint>

#include "Base/Components.h"
#include "Base/FourCC.h"
#include "Base/Status.h"
#include "Media/AudioRules.h"

class SGAudio;

class DeviceChannelLevels {
public:
  static constexpr std::chrono::milliseconds kShareTime{5};

  // As chan->getProperty("audr", id, size, address, sizeUsed) for "aplv" and "phlv".
  OSStatus getProperty(SGAudio* chan, OSType id, ByteCount size, void* address,
                       ByteCount* sizeUsed);
  void invalidate();

  uint64_t reads() const { return mReads; } // property reads made, for checks

private:
  struct Array {
    std::array<float, kAudioMaxChannels> values{};
    ByteCount used = 0;
    OSStatus status = noErr;
    bool valid = false;
    std::chrono::steady_clock::time_point readAt;
  };

  // ---- main thread ----
  SGAudio* mChan = nullptr; // whose values the arrays hold; not owned
  Array mAverage;           // "aplv"
  Array mPeak;              // "phlv"
  uint64_t mReads = 0;
};
