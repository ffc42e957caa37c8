#pragma once
// Which FFmpeg decoder (and, for raw formats, which pixel layout) stands behind each codec
// type a video sample description may carry. One table; lookups both ways.
#include <cstdint>
extern "C" {
#include <libavcodec/codec_id.h>
#include <libavutil/pixfmt.h>
}

#include <optional>
#include <span>

#include "Base/FourCC.h"

struct VideoCodecMapping {
  OSType codecType;        // "2vuy", "yuvs", "jpeg", "avc1"
  AVCodecID codecID;       // AV_CODEC_ID_RAWVIDEO for uncompressed layouts
  AVPixelFormat rawFormat; // the layout of a raw frame; AV_PIX_FMT_NONE when compressed
  const char* name;
};

std::span<const VideoCodecMapping> videoCodecTable();
std::optional<VideoCodecMapping> videoCodecForType(OSType codecType);
// Reverse: a compressed codec by id, a raw one by (AV_CODEC_ID_RAWVIDEO, layout).
std::optional<VideoCodecMapping> videoCodecForFFmpeg(AVCodecID id, AVPixelFormat rawFormat);
