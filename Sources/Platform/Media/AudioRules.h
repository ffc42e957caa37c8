#pragma once
// What an audio format, channel layout or gain must be to be taken: the one set of rules
// behind both a property set and a settings form, so a value one refuses the other refuses
// too. Any thread; pure functions.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "AudioFormat.h"

inline constexpr uint32_t kAudioMaxChannels = 64; // map entries, device channels
inline constexpr double kAudioMinSampleRate = 1000;
inline constexpr double kAudioMaxSampleRate = 768000;
inline constexpr float kAudioMaxGain = 16.f; // +24 dB

// A channel layout: a 12-byte header (tag, bitmap, description count) and 20 bytes a
// channel description.
inline constexpr size_t kAudioChannelLayoutHeaderSize = 12;
inline constexpr size_t kAudioChannelDescriptionSize = 20;

inline bool validSampleRate(double rate)
{
  return std::isfinite(rate) && rate >= kAudioMinSampleRate && rate <= kAudioMaxSampleRate;
}

inline bool validChannelCount(uint32_t channels)
{
  return channels >= 1 && channels <= kAudioMaxChannels;
}

// What a device records or previews in: any format of a sane rate and channel count (the
// device's own list decides the rest).
inline bool validDeviceFormat(const AudioStreamBasicDescription& f)
{
  return validSampleRate(f.mSampleRate) && validChannelCount(f.mChannelsPerFrame);
}

// What a channel writes into a movie: one of the formats the encoders know.
inline bool validOutputFormat(const AudioStreamBasicDescription& f)
{
  static constexpr uint32_t kIds[] = {kAudioFormatLinearPCM, kAudioFormatMPEG4AAC,
                                      kAudioFormatAppleLossless, kAudioFormatAMR,
                                      kAudioFormatAppleIMA4};
  return std::find(std::begin(kIds), std::end(kIds), f.mFormatID) != std::end(kIds) &&
         validDeviceFormat(f);
}

// A layout is empty (none) or exactly its header plus the descriptions it counts.
inline bool validLayout(const uint8_t* bytes, size_t size)
{
  if (size == 0)
    return true;
  if (!bytes || size < kAudioChannelLayoutHeaderSize)
    return false;
  uint32_t n;
  std::memcpy(&n, bytes + 8, 4);
  return n <= kAudioMaxChannels &&
         size == kAudioChannelLayoutHeaderSize + size_t(n) * kAudioChannelDescriptionSize;
}

// A master gain: a finite factor from silence up to the maximum.
inline bool validGain(float g) { return std::isfinite(g) && g >= 0.f && g <= kAudioMaxGain; }

// An entry of a per-channel gain list: a gain, or a negative value meaning "leave this
// channel's gain as it is".
inline bool validGainEntry(float g) { return std::isfinite(g) && g <= kAudioMaxGain; }
