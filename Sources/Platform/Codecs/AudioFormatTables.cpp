/*
 * Linear searches over two constant tables translate sound formats in both directions: PCM stream
 * descriptions to FFmpeg codec ids, and platform channel labels to FFmpeg speakers. Because both
 * directions read the same rows, a format or speaker added to a table is found either way. A
 * failed lookup is told by its return value: a NONE id, label 0 or an empty optional. The layout
 * function builds on the label lookup and falls back to FFmpeg's default for the channel count.
 * Nothing here changes after start-up.
 */
#include "AudioFormatTables.h"

#include <algorithm>
#include <cmath>
#include <cstring>


namespace kvcodec {

namespace {
constexpr PcmFormatRow kPcmRows[] = {
    {8, false, true, false, AV_CODEC_ID_PCM_S8},     {8, false, false, false, AV_CODEC_ID_PCM_U8},
    {16, false, true, false, AV_CODEC_ID_PCM_S16LE}, {16, false, true, true, AV_CODEC_ID_PCM_S16BE},
    {24, false, true, false, AV_CODEC_ID_PCM_S24LE}, {24, false, true, true, AV_CODEC_ID_PCM_S24BE},
    {32, false, true, false, AV_CODEC_ID_PCM_S32LE}, {32, false, true, true, AV_CODEC_ID_PCM_S32BE},
    {32, true, true, false, AV_CODEC_ID_PCM_F32LE},  {32, true, true, true, AV_CODEC_ID_PCM_F32BE},
    {64, true, true, false, AV_CODEC_ID_PCM_F64LE},  {64, true, true, true, AV_CODEC_ID_PCM_F64BE},
};

// Platform channel labels and FFmpeg's speakers.
constexpr ChannelLabelRow kLabelRows[] = {
    {1, AV_CHAN_FRONT_LEFT},
    {2, AV_CHAN_FRONT_RIGHT},
    {3, AV_CHAN_FRONT_CENTER},
    {4, AV_CHAN_LOW_FREQUENCY},
    {5, AV_CHAN_BACK_LEFT},
    {6, AV_CHAN_BACK_RIGHT},
    {7, AV_CHAN_FRONT_LEFT_OF_CENTER},
    {8, AV_CHAN_FRONT_RIGHT_OF_CENTER},
    {9, AV_CHAN_BACK_CENTER},
    {10, AV_CHAN_SIDE_LEFT},
    {11, AV_CHAN_SIDE_RIGHT},
    {12, AV_CHAN_TOP_CENTER},
    {13, AV_CHAN_TOP_FRONT_LEFT},
    {14, AV_CHAN_TOP_FRONT_CENTER},
    {15, AV_CHAN_TOP_FRONT_RIGHT},
    {16, AV_CHAN_TOP_BACK_LEFT},
    {17, AV_CHAN_TOP_BACK_CENTER},
    {18, AV_CHAN_TOP_BACK_RIGHT},
    {38, AV_CHAN_STEREO_LEFT},
    {39, AV_CHAN_STEREO_RIGHT},
};

} // namespace

std::span<const PcmFormatRow> pcmFormatTable() { return kPcmRows; }

AVCodecID pcmCodecForDescription(const AudioStreamBasicDescription& d)
{
  if (d.mFormatID != kAudioFormatLinearPCM)
    return AV_CODEC_ID_NONE;
  const bool isFloat = d.mFormatFlags & kAudioFormatFlagIsFloat;
  // Float rows are marked signed, so a float description matches whether or not it carries the
  // signed flag.
  const bool isSigned = isFloat || (d.mFormatFlags & kAudioFormatFlagIsSignedInteger);
  // Byte order means nothing for one-byte samples: 8-bit rows are little-endian, and a stray
  // big-endian flag must not make them miss.
  const bool big = d.mBitsPerChannel > 8 && (d.mFormatFlags & kAudioFormatFlagIsBigEndian);
  if (d.mFormatFlags & kAudioFormatFlagIsNonInterleaved)
    return AV_CODEC_ID_NONE;
  for (const auto& r : kPcmRows)
    if (r.bits == d.mBitsPerChannel && r.isFloat == isFloat && r.isSigned == isSigned &&
        r.bigEndian == big)
      return r.codec;
  return AV_CODEC_ID_NONE;
}

std::optional<AudioStreamBasicDescription> descriptionForPcmCodec(AVCodecID codec, double rate,
                                                                  uint32_t channels)
{
  for (const auto& r : kPcmRows) {
    if (r.codec != codec)
      continue;
    AudioStreamBasicDescription d;
    d.mSampleRate = rate;
    d.mFormatID = kAudioFormatLinearPCM;
    // The signed flag is set for integers only; pcmCodecForDescription turns these flags back into
    // the same codec.
    d.mFormatFlags = kAudioFormatFlagIsPacked | (r.isFloat ? kAudioFormatFlagIsFloat : 0) |
                     (r.isSigned && !r.isFloat ? kAudioFormatFlagIsSignedInteger : 0) |
                     (r.bigEndian ? kAudioFormatFlagIsBigEndian : 0);
    d.mBitsPerChannel = r.bits;
    d.mChannelsPerFrame = channels;
    // Interleaved frame size: 24 bits in stereo give 24 / 8 * 2 = 6 bytes.
    d.mBytesPerFrame = r.bits / 8 * channels;
    d.mFramesPerPacket = 1;
    d.mBytesPerPacket = d.mBytesPerFrame;
    return d;
  }
  return std::nullopt;
}

std::span<const ChannelLabelRow> channelLabelTable() { return kLabelRows; }

AVChannel channelForLabel(uint32_t label)
{
  for (const auto& r : kLabelRows)
    if (r.label == label)
      return r.channel;
  return AV_CHAN_NONE;
}

uint32_t labelForChannel(AVChannel channel)
{
  for (const auto& r : kLabelRows)
    if (r.channel == channel)
      return r.label;
  // No row uses label 0, so passing it to channelForLabel yields AV_CHAN_NONE.
  return 0;
}

void layoutForTrack(std::span<const uint8_t> layoutBytes, uint32_t channels, AVChannelLayout* out)
{
  // Unreadable layout bytes become an empty list, which fails the count test below for a track
  // with channels.
  const auto labels = labelsOfLayoutBytes(layoutBytes).value_or(std::vector<uint32_t>{});
  if (labels.size() == channels) {
    // A native mask needs distinct speakers in FFmpeg's order.
    uint64_t mask = 0;
    // Starts below AV_CHAN_FRONT_LEFT, which is 0, so that speaker can come first.
    int last = -1;
    bool native = true;
    for (uint32_t l : labels) {
      const AVChannel c = channelForLabel(l);
      // A mask can't record order or repeats, so speakers must strictly rise. Labels 1, 2 give
      // channels 0, 1 and mask 3; labels 3, 1 give 2, then 0, and stop.
      if (c == AV_CHAN_NONE || int(c) <= last) {
        native = false;
        break;
      }
      last = int(c);
      mask |= 1ull << c;
    }
    if (native && av_channel_layout_from_mask(out, mask) == 0)
      return;
  }
  av_channel_layout_default(out, int(channels));
}

} // namespace kvcodec
