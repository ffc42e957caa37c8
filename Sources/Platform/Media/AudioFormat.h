/*
 * Compares audio stream formats, finds one in a list and builds the float format for a given rate
 * and channel count. The list search goes through the same comparison, so both agree on what
 * counts as equal. The functions keep no state and do not check that a record's fields agree with
 * each other.
 */
#pragma once
// The audio stream description: the platform's 40-byte record of an audio format, and the
// format identifiers and flags Kestrova uses.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "Base/FourCC.h"

struct AudioStreamBasicDescription {
  double mSampleRate = 0;
  uint32_t mFormatID = 0;
  uint32_t mFormatFlags = 0;
  uint32_t mBytesPerPacket = 0;
  uint32_t mFramesPerPacket = 0;
  uint32_t mBytesPerFrame = 0;
  uint32_t mChannelsPerFrame = 0;
  uint32_t mBitsPerChannel = 0;
  uint32_t mReserved = 0;
};
// One 8-byte double and eight 4-byte fields make 40 with no padding; adding or widening a field
// stops the build.
static_assert(sizeof(AudioStreamBasicDescription) == 40);

// Identifiers are four characters, so the trailing space in "aac " is part of the value.
inline constexpr uint32_t kAudioFormatLinearPCM = fourcc("lpcm");
inline constexpr uint32_t kAudioFormatMPEG4AAC = fourcc("aac ");
inline constexpr uint32_t kAudioFormatAppleLossless = fourcc("alac");
inline constexpr uint32_t kAudioFormatAMR = fourcc("samr");
inline constexpr uint32_t kAudioFormatAppleIMA4 = fourcc("ima4");

// Each flag is a bit of its own, to be combined: float and packed give 1 | 8 = 9.
inline constexpr uint32_t kAudioFormatFlagIsFloat = 1u << 0;
inline constexpr uint32_t kAudioFormatFlagIsBigEndian = 1u << 1;
inline constexpr uint32_t kAudioFormatFlagIsSignedInteger = 1u << 2;
inline constexpr uint32_t kAudioFormatFlagIsPacked = 1u << 3;
inline constexpr uint32_t kAudioFormatFlagIsAlignedHigh = 1u << 4;
inline constexpr uint32_t kAudioFormatFlagIsNonInterleaved = 1u << 5;
inline constexpr uint32_t kAudioFormatFlagIsNonMixable = 1u << 6;

// Stream descriptions compare on every field but the reserved one.
inline bool sameStreamFormat(const AudioStreamBasicDescription& a,
                             const AudioStreamBasicDescription& b)
{
  // Rates are compared exactly, with no tolerance: 44100 and 44100.5 are different formats.
  return a.mSampleRate == b.mSampleRate && a.mFormatID == b.mFormatID &&
         a.mFormatFlags == b.mFormatFlags && a.mBytesPerPacket == b.mBytesPerPacket &&
         a.mFramesPerPacket == b.mFramesPerPacket && a.mBytesPerFrame == b.mBytesPerFrame &&
         a.mChannelsPerFrame == b.mChannelsPerFrame && a.mBitsPerChannel == b.mBitsPerChannel;
}

inline bool hasStreamFormat(const std::vector<AudioStreamBasicDescription>& list,
                            const AudioStreamBasicDescription& f)
{
  return std::any_of(list.begin(), list.end(),
                     [&](const AudioStreamBasicDescription& x) { return sameStreamFormat(x, f); });
}

// 32-bit float, native endian, packed, interleaved: what the audio path works in.
inline AudioStreamBasicDescription canonicalFloatFormat(double rate, uint32_t channels)
{
  AudioStreamBasicDescription d;
  d.mSampleRate = rate;
  d.mFormatID = kAudioFormatLinearPCM;
  // Leaving out the non-interleaved flag is what marks the channels as interleaved, so a frame's
  // bytes below cover all channels.
  d.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
  // Stereo gives 4 * 2 = 8 bytes a frame, and with one frame to a packet, 8 bytes a packet.
  d.mBytesPerFrame = 4 * channels;
  d.mFramesPerPacket = 1;
  d.mBytesPerPacket = d.mBytesPerFrame;
  d.mChannelsPerFrame = channels;
  d.mBitsPerChannel = 32;
  return d;
}
