#pragma once
// The sound formats a track can be written in, as tables: linear PCM stream descriptions
// against FFmpeg's codecs, the platform's channel labels against FFmpeg's speakers, and the
// channel layout bytes ("clay") the audio channel stores.
//
// Any thread; plain functions of their arguments.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "Media/AudioFormat.h"
#include "Media/AudioFormatServices.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavcodec/codec_id.h>
}

namespace kvcodec {

// ---- linear PCM: stream description <-> FFmpeg codec id ----
struct PcmFormatRow {
  uint32_t bits;
  bool isFloat;
  bool isSigned;
  bool bigEndian;
  AVCodecID codec;
};
// The whole table, for tests and for the settings panel's lists.
std::span<const PcmFormatRow> pcmFormatTable();
// AV_CODEC_ID_NONE when the description is not linear PCM we can write.
AVCodecID pcmCodecForDescription(const AudioStreamBasicDescription& asbd);
// The description of a PCM codec at the given rate and channel count (empty optional for a
// codec not in the table).
std::optional<AudioStreamBasicDescription> descriptionForPcmCodec(AVCodecID codec, double rate,
                                                                  uint32_t channels);

// ---- channel layouts ("clay": the record and its tables in Media/AudioFormatServices.h) ----
struct ChannelLabelRow {
  uint32_t label; // the platform's channel label
  AVChannel channel;
};
std::span<const ChannelLabelRow> channelLabelTable();
AVChannel channelForLabel(uint32_t label);
uint32_t labelForChannel(AVChannel channel);

// The FFmpeg layout for `channels` channels: a native mask when every label maps to its
// own speaker in the native order, otherwise the default layout for the count (or an
// unspecified order). `out` must be uninitialised or already uninit'ed.
void layoutForTrack(std::span<const uint8_t> layoutBytes, uint32_t channels, AVChannelLayout* out);

} // namespace kvcodec
