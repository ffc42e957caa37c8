#pragma once
// The video track's compressor: frames as the device delivered them ("2vuy", "yuvs",
// "jpeg", "avc1") into the movie's codec: pass-through for compressed sources, Motion JPEG,
// H.264 (libx264) or uncompressed. A compressor of 0 means the default: pass-through for
// compressed sources, Motion JPEG for raw ones.
//
// Threads: create() on the caller's thread, everything else on the movie writer's thread.
#include <cstdint>
#include <memory>
#include <span>

#include "AudioEncoder.h" // PacketSink
#include "Media/MovieSink.h"

namespace kvcodec {

// Pixel layout of a raw source code, AV_PIX_FMT_NONE for a compressed one.
AVPixelFormat pixelFormatForSource(OSType source);
// The codec a compressor code writes (for a raw or compressed source).
AVCodecID codecForCompressor(OSType compressor, OSType source);

class VideoEncoder {
public:
  static std::unique_ptr<VideoEncoder> create(const VideoTrackFormat& format, OSStatus* status);
  virtual ~VideoEncoder() = default;

  // False until the stream parameters are known (an H.264 pass-through learns them from
  // its first frame).
  virtual bool parametersReady() const = 0;
  virtual void fillParameters(AVCodecParameters* par) const = 0;
  virtual AVRational timeBase() const = 0;

  // Writer thread. Frames must come in time order; one that is not later than the last
  // is dropped.
  virtual OSStatus push(std::span<const uint8_t> frame, int64_t timeNs, const PacketSink& sink) = 0;
  // Encodes what is left; the last frame lasts until `endNs`, or one frame when `endNs` is
  // not after it.
  virtual OSStatus flush(int64_t endNs, const PacketSink& sink) = 0;
  virtual int64_t endNs() const = 0;
  virtual int64_t framesWritten() const = 0;
};

} // namespace kvcodec
