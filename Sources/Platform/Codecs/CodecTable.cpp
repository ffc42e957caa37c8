/*
 * Maps video codec types to FFmpeg codec ids and back by scanning one small constant table,
 * returning a copy of the first matching row or an empty optional.
 */
#include "CodecTable.h"

namespace {
constexpr VideoCodecMapping kTable[] = {
    {fourcc("2vuy"), AV_CODEC_ID_RAWVIDEO, AV_PIX_FMT_UYVY422, "8-bit 4:2:2 Y'CbCr (UYVY)"},
    {fourcc("yuvs"), AV_CODEC_ID_RAWVIDEO, AV_PIX_FMT_YUYV422, "8-bit 4:2:2 Y'CbCr (YUYV)"},
    {fourcc("jpeg"), AV_CODEC_ID_MJPEG, AV_PIX_FMT_NONE, "Motion JPEG"},
    {fourcc("avc1"), AV_CODEC_ID_H264, AV_PIX_FMT_NONE, "H.264"},
};
} // namespace

std::span<const VideoCodecMapping> videoCodecTable() { return kTable; }

std::optional<VideoCodecMapping> videoCodecForType(OSType codecType)
{
  for (auto& m : kTable)
    if (m.codecType == codecType)
      return m;
  return std::nullopt;
}

std::optional<VideoCodecMapping> videoCodecForFFmpeg(AVCodecID id, AVPixelFormat rawFormat)
{
  // Both raw rows share one codec id, so the pixel layout must decide between them; for compressed
  // codecs rawFormat is ignored.
  for (auto& m : kTable)
    if (m.codecID == id && (id != AV_CODEC_ID_RAWVIDEO || m.rawFormat == rawFormat))
      return m;
  return std::nullopt;
}
