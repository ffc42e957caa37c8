#include "DecompressionSession.h"

#include <cstdint>
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "Base/ErrorLog.h"
#include "Base/FaultSwitch.h"
#include "JPEGDecoder.h"
#include "PackedYUV.h"

class ICMDecompressionSessionOptions {
public:
  CodecQ accuracy = codecNormalQuality;
  uint32_t fieldMode = kICMFieldMode_UnknownFieldMode;
};

OSStatus ICMDecompressionSessionOptionsCreate(void*, ICMDecompressionSessionOptionsRef* options)
{
  KV_FAULT("ICMDecompressionSessionOptionsCreate");
  if (!options)
    return paramErr;
  // Handed to the caller, who gives it back with ICMDecompressionSessionOptionsRelease.
  *options = std::make_unique<ICMDecompressionSessionOptions>().release();
  return 0;
}

OSStatus ICMDecompressionSessionOptionsSetProperty(ICMDecompressionSessionOptionsRef options,
                                                   ComponentPropertyClass cls,
                                                   ComponentPropertyID id, ByteCount size,
                                                   const void* address)
{
  if (!options || !address || cls != kQTPropertyClass_ICMDecompressionSessionOptions)
    return paramErr;
  if (size != 4)
    return kAudioBadPropertySizeErr;
  uint32_t v;
  std::memcpy(&v, address, 4);
  if (id == kICMDecompressionSessionOptionsPropertyID_Accuracy)
    options->accuracy = v;
  else if (id == kICMDecompressionSessionOptionsPropertyID_FieldMode)
    options->fieldMode = v;
  else
    return kAudioUnknownPropertyErr;
  return 0;
}

OSStatus ICMDecompressionSessionOptionsGetProperty(ICMDecompressionSessionOptionsRef options,
                                                   ComponentPropertyClass cls,
                                                   ComponentPropertyID id, ByteCount size,
                                                   void* address, ByteCount* sizeUsed)
{
  if (!options || !address || cls != kQTPropertyClass_ICMDecompressionSessionOptions)
    return paramErr;
  if (size < 4)
    return kAudioBadPropertySizeErr;
  uint32_t v;
  if (id == kICMDecompressionSessionOptionsPropertyID_Accuracy)
    v = options->accuracy;
  else if (id == kICMDecompressionSessionOptionsPropertyID_FieldMode)
    v = options->fieldMode;
  else
    return kAudioUnknownPropertyErr;
  std::memcpy(address, &v, 4);
  if (sizeUsed)
    *sizeUsed = 4;
  return 0;
}

void ICMDecompressionSessionOptionsRelease(ICMDecompressionSessionOptionsRef options)
{
  std::unique_ptr<ICMDecompressionSessionOptions> owned(options);
}

namespace {
struct CodecContextFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct SwsFree {
  void operator()(SwsContext* s) const { sws_freeContext(s); }
};

// Where a JPEG frame ends: its EOI marker, allowing for zero padding after it as some
// cameras deliver. A frame without SOI at the start or EOI at the end is truncated.
bool jpegLooksWhole(const uint8_t* p, size_t n)
{
  if (n < 4 || p[0] != 0xFF || p[1] != 0xD8)
    return false;
  size_t end = n;
  while (end > 2 && p[end - 1] == 0)
    --end;
  return end >= 4 && p[end - 2] == 0xFF && p[end - 1] == 0xD9;
}

void noFree(void*, uint8_t*) {}

// libjpeg-turbo shared by a session and the deferred frames it emitted.
class DeferredJPEG final : public CVFrameDecoder {
public:
  kvcodec::JPEGDecoder jpeg;
  bool fastDCT = false;
  bool loggedBadData = false; // the session's one bad data line
  uint64_t failures = 0;      // deferred frames that did not decode when drawn
  uint64_t decodes = 0;       // deferred frames decoded (drawn, or their pixels wanted)

  bool decode(const std::vector<uint8_t>& bytes, int width, int height, uint8_t* dst,
              int stride) override
  {
    kvcodec::JPEGDecoder::Header h;
    if (!jpeg.readHeader(bytes.data(), bytes.size(), &h))
      return false;
    for (int n = 1; n <= kvcodec::JPEGDecoder::kFull; ++n)
      if (kvcodec::JPEGDecoder::scaledSize(h.width, n) == width &&
          kvcodec::JPEGDecoder::scaledSize(h.height, n) == height) {
        ++decodes;
        return jpeg.decode(bytes.data(), bytes.size(), n, fastDCT, dst, stride);
      }
    return false;
  }
  void failed() override
  {
    ++failures;
    if (!loggedBadData) {
      loggedBadData = true;
      KV_LOG_ERR("-[ICMDecompressionSession decodeFrame:] bad data", codecBadDataErr);
    }
  }
};

int scalerThreads()
{
  const unsigned n = std::thread::hardware_concurrency();
  return int(std::clamp(n / 2, 1u, 4u));
}
} // namespace

class ICMDecompressionSession {
public:
  // ---- main thread (the session's thread) ----
  ImageDescription desc;
  VideoCodecMapping codec{};
  CodecQ accuracy = codecNormalQuality;
  uint32_t fieldMode = 0;
  bool openGL = false;
  NCLCColorInfoImageDescriptionExtension nclc{0, 0, 0, 0};
  ICMDecompressionTrackingCallbackRecord tracking;

  std::unique_ptr<AVCodecContext, CodecContextFree> ctx;
  std::unique_ptr<AVFrame, FrameFree> frame{av_frame_alloc()};
  std::unique_ptr<AVFrame, FrameFree> dstFrame{av_frame_alloc()};
  std::unique_ptr<AVFrame, FrameFree> srcView{av_frame_alloc()};
  std::unique_ptr<AVPacket, PacketFree> packet{av_packet_alloc()};
  std::unique_ptr<SwsContext, SwsFree> sws;
  // The scaler's key: source layout, size and which lines it reads.
  AVPixelFormat swsFormat = AV_PIX_FMT_NONE;
  int swsW = 0, swsH = 0, swsSrcH = 0;
  bool swsFullRange = false;

  // JPEG: libjpeg-turbo where it takes the frame, libavcodec for the rest.
  std::shared_ptr<DeferredJPEG> fastJPEG = std::make_shared<DeferredJPEG>();
  kvcodec::JPEGDecoder& jpeg = fastJPEG->jpeg;
  ICMJPEGDecoder jpegChoice = ICMJPEGDecoder::Fastest;
  bool decodeWhenDrawn = false;
  int minWidth = 0, minHeight = 0; // the smallest picture the caller can use
  uint64_t fastDecoded = 0;

  std::vector<CVPixelBufferRef> pool;
  std::vector<CVPixelBufferRef> deferredPool; // no pixel memory until a frame needs it
  struct Pending {
    CVPixelBufferRef buffer;
    void* sourceRefCon = nullptr;
  } pending;

  bool& loggedBadData = fastJPEG->loggedBadData;
  bool loggedWrongSize = false;
  uint64_t decoded = 0;
  uint64_t dropped = 0;

  OSStatus open()
  {
    if (codec.codecID == AV_CODEC_ID_RAWVIDEO)
      return 0;
    const AVCodec* dec = avcodec_find_decoder(codec.codecID);
    if (!dec)
      return codecErr;
    ctx.reset(avcodec_alloc_context3(dec));
    if (!ctx || !frame || !dstFrame || !srcView || !packet)
      return memFullErr;
    ctx->width = desc.width;
    ctx->height = desc.height;
    // Frames go out as soon as they are in: slice threads only, no frame reordering delay.
    ctx->thread_type = FF_THREAD_SLICE;
    ctx->thread_count = 0;
    ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    if (codec.codecID == AV_CODEC_ID_MJPEG)
      ctx->err_recognition |= AV_EF_EXPLODE | AV_EF_BUFFER;
    if (accuracy < codecNormalQuality) {
      // Low accuracy: what the decoder may skip to go faster.
      ctx->flags2 |= AV_CODEC_FLAG2_FAST;
      ctx->skip_loop_filter = AVDISCARD_ALL;
      ctx->skip_idct = AVDISCARD_BIDIR;
    }
    if (avcodec_open2(ctx.get(), dec, nullptr) < 0)
      return codecErr;
    return 0;
  }

  void logOnce(bool& flag, const char* method, OSStatus status)
  {
    if (!flag) {
      flag = true;
      KV_LOG_ERR(method, status);
    }
  }

  // A buffer no one else holds (the view lets go of the frame before last), or a new one.
  CVPixelBufferRef takeBuffer() { return takeBuffer(desc.width, desc.height); }
  CVPixelBufferRef takeBuffer(int w, int h, bool deferred = false)
  {
    auto& pool = deferred ? deferredPool : this->pool;
    CVPixelBufferRef* otherSize = nullptr;
    for (auto& b : pool) {
      if (b.use_count() != 1)
        continue;
      if (b->width() == w && b->height() == h)
        return b;
      otherSize = &b;
    }
    auto b = std::make_shared<CVPixelBuffer>(w, h, !deferred);
    if (pool.size() < 4)
      pool.push_back(b);
    else if (otherSize)
      *otherSize = b; // the size changed: the pool follows it
    return b;
  }

  // The fast JPEG path: straight into the view's pixels, DCT-scaled to what the caller can
  // use. 0 with `out` set when it took the frame, 0 with `out` empty when it leaves the
  // frame to the libavcodec path, codecBadDataErr for a frame of the wrong size.
  OSStatus decodeFastJPEG(const uint8_t* data, size_t size, CVPixelBufferRef* out)
  {
    // BT.709 pictures need the other matrix, which libjpeg-turbo does not offer.
    if (jpegChoice != ICMJPEGDecoder::Fastest || !jpeg.usable() || nclc.matrix == 1)
      return 0;
    kvcodec::JPEGDecoder::Header h;
    if (!jpeg.readHeader(data, size, &h))
      return 0;
    if (h.width != desc.width || h.height != desc.height) {
      // One field of an interlaced picture is libavcodec's to put together.
      if (h.width == desc.width && h.height * 2 == desc.height)
        return 0;
      logOnce(loggedWrongSize, "-[ICMDecompressionSession decodeFrame:] wrong size",
              codecBadDataErr);
      return codecBadDataErr;
    }
    const int d = kvcodec::JPEGDecoder::eighthsFor(h.width, h.height, minWidth, minHeight);
    // Once a deferred frame failed, the stream may hold more that libjpeg-turbo cannot
    // take and libavcodec can: decoded at once from then on.
    const bool defer = decodeWhenDrawn && fastJPEG->failures == 0;
    CVPixelBufferRef buffer = takeBuffer(kvcodec::JPEGDecoder::scaledSize(h.width, d),
                                         kvcodec::JPEGDecoder::scaledSize(h.height, d), defer);
    if (defer) {
      fastJPEG->fastDCT = accuracy < codecNormalQuality;
      buffer->defer(fastJPEG, data, size);
    } else if (!jpeg.decode(data, size, d, accuracy < codecNormalQuality, buffer->baseAddress(),
                            buffer->bytesPerRow())) {
      return 0;
    }
    ++fastDecoded;
    *out = std::move(buffer);
    return 0;
  }

  // Converts a source picture into a new pixel buffer. `field` picks one field of an
  // interlaced picture (0 both, 1 top, 2 bottom), stretched back to full height.
  CVPixelBufferRef convert(AVPixelFormat fmt, const uint8_t* const src[4], const int srcStride[4],
                           int field)
  {
    const int w = desc.width, h = desc.height;
    const int srcH = field ? h / 2 : h;
    // The JPEG layouts are the plain ones at full range.
    bool fullRange = false;
    switch (fmt) {
    case AV_PIX_FMT_YUVJ420P:
      fmt = AV_PIX_FMT_YUV420P;
      fullRange = true;
      break;
    case AV_PIX_FMT_YUVJ422P:
      fmt = AV_PIX_FMT_YUV422P;
      fullRange = true;
      break;
    case AV_PIX_FMT_YUVJ444P:
      fmt = AV_PIX_FMT_YUV444P;
      fullRange = true;
      break;
    case AV_PIX_FMT_YUVJ440P:
      fmt = AV_PIX_FMT_YUV440P;
      fullRange = true;
      break;
    default: break;
    }
    if (!sws || swsFormat != fmt || swsW != w || swsH != h || swsSrcH != srcH ||
        swsFullRange != fullRange) {
      sws.reset(sws_alloc_context());
      if (!sws)
        return nullptr;
      const int quality = accuracy < codecNormalQuality ? SWS_FAST_BILINEAR : SWS_BILINEAR;
      av_opt_set_int(sws.get(), "srcw", w, 0);
      av_opt_set_int(sws.get(), "srch", srcH, 0);
      av_opt_set_int(sws.get(), "src_format", fmt, 0);
      av_opt_set_int(sws.get(), "dstw", w, 0);
      av_opt_set_int(sws.get(), "dsth", h, 0);
      av_opt_set_int(sws.get(), "dst_format", AV_PIX_FMT_BGRA, 0);
      av_opt_set_int(sws.get(), "sws_flags", quality, 0);
      av_opt_set_int(sws.get(), "src_range", fullRange ? 1 : 0, 0);
      av_opt_set_int(sws.get(), "dst_range", 1, 0);
      av_opt_set_int(sws.get(), "threads", scalerThreads(), 0);
      if (sws_init_context(sws.get(), nullptr, nullptr) < 0) {
        sws.reset();
        return nullptr;
      }
      if (nclc.matrix == 1) {
        // BT.709 pictures: the scaler's default is BT.601; keep its ranges as they are.
        int* invTable = nullptr;
        int* table = nullptr;
        int srcRange = 0, dstRange = 0, brightness = 0, contrast = 0, saturation = 0;
        if (sws_getColorspaceDetails(sws.get(), &invTable, &srcRange, &table, &dstRange,
                                     &brightness, &contrast, &saturation) >= 0)
          sws_setColorspaceDetails(sws.get(), sws_getCoefficients(SWS_CS_ITU709), srcRange, table,
                                   dstRange, brightness, contrast, saturation);
      }
      swsFormat = fmt;
      swsW = w;
      swsH = h;
      swsSrcH = srcH;
      swsFullRange = fullRange;
    }
    CVPixelBufferRef out = takeBuffer();

    // Both pictures are handed to the scaler as references to memory we keep alive for
    // the call, so that it neither copies the source nor allocates a destination.
    AVFrame* in = srcView.get();
    av_frame_unref(in);
    in->format = fmt;
    in->width = w;
    in->height = srcH;
    for (int i = 0; i < 4; ++i) {
      const int fieldOffset = (field == 2 && src[i]) ? srcStride[i] : 0;
      in->data[i] = src[i] ? const_cast<uint8_t*>(src[i]) + fieldOffset : nullptr;
      in->linesize[i] = field ? srcStride[i] * 2 : srcStride[i];
    }
    in->buf[0] = av_buffer_create(in->data[0], 1, &noFree, nullptr, AV_BUFFER_FLAG_READONLY);
    AVFrame* dst = dstFrame.get();
    av_frame_unref(dst);
    dst->format = AV_PIX_FMT_BGRA;
    dst->width = w;
    dst->height = h;
    dst->data[0] = out->baseAddress();
    dst->linesize[0] = out->bytesPerRow();
    dst->buf[0] = av_buffer_create(out->baseAddress(), size_t(out->bytesPerRow()) * size_t(h),
                                   &noFree, nullptr, 0);
    if (!in->buf[0] || !dst->buf[0]) {
      av_frame_unref(in);
      av_frame_unref(dst);
      return nullptr;
    }
    const int r = sws_scale_frame(sws.get(), dst, in);
    av_frame_unref(in);
    av_frame_unref(dst);
    if (r < 0)
      return nullptr;
    return out;
  }

  OSStatus decodeRaw(const uint8_t* data, size_t size, CVPixelBufferRef* out)
  {
    const size_t stride = size_t(desc.width) * 2;
    if (size != stride * size_t(desc.height)) {
      logOnce(loggedWrongSize, "-[ICMDecompressionSession decodeFrame:] wrong size",
              codecBadDataErr);
      return codecBadDataErr;
    }
    if (desc.width % 2 != 0)
      return codecBadDataErr;
    // Straight into the view's layout, one pass, no scaler; at half size when the caller
    // draws it no larger, so that the view need not scale it down again.
    const PackedYUVOrder order =
        codec.rawFormat == AV_PIX_FMT_UYVY422 ? PackedYUVOrder::UYVY : PackedYUVOrder::YUYV;
    const bool half =
        kvcodec::JPEGDecoder::eighthsFor(desc.width, desc.height, minWidth, minHeight) <= 4;
    CVPixelBufferRef buffer =
        half ? takeBuffer(desc.width / 2, (desc.height + 1) / 2) : takeBuffer();
    if (half)
      convertPackedYUVToRGB32Half(data, stride, order, nclc.matrix == 1, desc.width, desc.height,
                                  buffer->baseAddress(), size_t(buffer->bytesPerRow()));
    else
      convertPackedYUVToRGB32(data, stride, order, nclc.matrix == 1, desc.width, desc.height,
                              buffer->baseAddress(), size_t(buffer->bytesPerRow()));
    *out = std::move(buffer);
    return 0;
  }

  OSStatus decodeCompressed(const uint8_t* data, size_t size, CVPixelBufferRef* out)
  {
    if (codec.codecID == AV_CODEC_ID_MJPEG) {
      if (!jpegLooksWhole(data, size)) {
        logOnce(loggedBadData, "-[ICMDecompressionSession decodeFrame:] bad data", codecBadDataErr);
        return codecBadDataErr;
      }
      CVPixelBufferRef fast;
      if (OSStatus err = decodeFastJPEG(data, size, &fast))
        return err;
      if (fast) {
        *out = std::move(fast);
        return 0;
      }
    }
    // The packet refers to the caller's bytes for the length of this call only.
    av_packet_unref(packet.get());
    packet->data = const_cast<uint8_t*>(data);
    packet->size = int(size);
    int r = avcodec_send_packet(ctx.get(), packet.get());
    packet->data = nullptr;
    packet->size = 0;
    if (r < 0 && r != AVERROR(EAGAIN)) {
      logOnce(loggedBadData, "-[ICMDecompressionSession decodeFrame:] bad data", codecBadDataErr);
      return codecBadDataErr;
    }
    av_frame_unref(frame.get());
    r = avcodec_receive_frame(ctx.get(), frame.get());
    if (r == AVERROR(EAGAIN))
      return 0; // the decoder holds it back (a stream that needs more input first)
    if (r < 0 || (frame->flags & AV_FRAME_FLAG_CORRUPT) || frame->decode_error_flags) {
      logOnce(loggedBadData, "-[ICMDecompressionSession decodeFrame:] bad data", codecBadDataErr);
      return codecBadDataErr;
    }
    if (frame->width != desc.width || frame->height != desc.height) {
      logOnce(loggedWrongSize, "-[ICMDecompressionSession decodeFrame:] wrong size",
              codecBadDataErr);
      return codecBadDataErr;
    }
    int field = 0;
    if (frame->interlaced_frame && (desc.height % 2) == 0) {
      if (fieldMode == kICMFieldMode_TopFieldOnly)
        field = 1;
      else if (fieldMode == kICMFieldMode_BottomFieldOnly)
        field = 2;
    }
    const uint8_t* src[4] = {frame->data[0], frame->data[1], frame->data[2], frame->data[3]};
    const int strides[4] = {frame->linesize[0], frame->linesize[1], frame->linesize[2],
                            frame->linesize[3]};
    *out = convert(AVPixelFormat(frame->format), src, strides, field);
    return *out ? OSStatus(0) : OSStatus(memFullErr);
  }
};

OSStatus ICMDecompressionSessionCreate(void*, Handle descHandle,
                                       ICMDecompressionSessionOptionsRef options,
                                       const CVPixelBufferAttributes* attributes,
                                       const ICMDecompressionTrackingCallbackRecord* tracking,
                                       ICMDecompressionSessionRef* session)
{
  KV_FAULT("ICMDecompressionSessionCreate");
  if (!session)
    return paramErr;
  *session = nullptr;
  auto s = std::make_unique<ICMDecompressionSession>();
  if (!decodeImageDescription(HandleBytes(descHandle), &s->desc))
    return badSettingsData;
  auto codec = videoCodecForType(s->desc.codecType);
  if (!codec)
    return formatNotSupported;
  if (s->desc.width <= 0 || s->desc.height <= 0 || s->desc.width > 8192 || s->desc.height > 8192)
    return paramErr;
  s->codec = *codec;
  NCLCColorInfoImageDescriptionExtension nclc;
  if (ICMImageDescriptionGetProperty(descHandle, kQTPropertyClass_ImageDescription,
                                     kICMImageDescriptionPropertyID_NCLCColorInfo, sizeof nclc,
                                     &nclc, nullptr) == 0)
    s->nclc = nclc;
  if (options) {
    s->accuracy = options->accuracy;
    s->fieldMode = options->fieldMode;
  }
  s->openGL = attributes && attributes->openGLCompatibility;
  if (tracking)
    s->tracking = *tracking;
  if (OSStatus err = s->open())
    return err;
  // Handed to the caller, who gives it back with ICMDecompressionSessionRelease.
  *session = s.release();
  return 0;
}

OSStatus ICMDecompressionSessionDecodeFrame(ICMDecompressionSessionRef s, const uint8_t* data,
                                            ByteCount size, void*, const ICMFrameTimeRecord*,
                                            void* sourceFrameRefCon)
{
  KV_FAULT("ICMDecompressionSessionDecodeFrame");
  if (!s || (!data && size))
    return paramErr;
  CVPixelBufferRef out;
  const OSStatus err = s->codec.codecID == AV_CODEC_ID_RAWVIDEO
                           ? s->decodeRaw(data, size, &out)
                           : s->decodeCompressed(data, size, &out);
  if (err || !out) {
    ++s->dropped;
    return err;
  }
  ++s->decoded;
  s->pending = {std::move(out), sourceFrameRefCon};
  return 0;
}

OSStatus ICMDecompressionSessionSetNonScheduledDisplayTime(ICMDecompressionSessionRef s,
                                                           TimeValue64 displayTime, TimeScale,
                                                           uint32_t)
{
  if (!s)
    return paramErr;
  if (!s->pending.buffer)
    return 0;
  auto pending = std::move(s->pending);
  s->pending = {};
  if (s->tracking.decompressionTrackingCallback)
    s->tracking.decompressionTrackingCallback(s->tracking.decompressionTrackingRefCon, 0,
                                              kICMDecompressionTracking_EmittingFrame |
                                                  kICMDecompressionTracking_FrameDecoded,
                                              std::move(pending.buffer), displayTime, 0,
                                              kICMValidTime_DisplayTimeStampIsValid, nullptr,
                                              pending.sourceRefCon);
  return 0;
}

void ICMDecompressionSessionRelease(ICMDecompressionSessionRef session)
{
  std::unique_ptr<ICMDecompressionSession> owned(session);
}

ICMDecompressionSessionInfo ICMDecompressionSessionGetInfo(ICMDecompressionSessionRef s)
{
  ICMDecompressionSessionInfo info;
  if (!s)
    return info;
  info.codecType = s->desc.codecType;
  info.width = s->desc.width;
  info.height = s->desc.height;
  info.accuracy = s->accuracy;
  info.fieldMode = s->fieldMode;
  info.openGLCompatible = s->openGL;
  info.nclc = s->nclc;
  // Deferred frames that failed when drawn were emitted as decoded: dropped after all.
  const uint64_t late = s->fastJPEG->failures;
  info.framesDecoded = s->decoded - late;
  info.framesDropped = s->dropped + late;
  info.framesDecodedFast = s->fastDecoded - late;
  info.deferredDecodes = s->fastJPEG->decodes;
  return info;
}

OSStatus ICMDecompressionSessionSetMinimumDecodeSize(ICMDecompressionSessionRef s, int width,
                                                     int height)
{
  if (!s || width < 0 || height < 0)
    return paramErr;
  s->minWidth = width;
  s->minHeight = height;
  return 0;
}

OSStatus ICMDecompressionSessionSetJPEGDecoder(ICMDecompressionSessionRef s, ICMJPEGDecoder decoder)
{
  if (!s)
    return paramErr;
  s->jpegChoice = decoder;
  return 0;
}

OSStatus ICMDecompressionSessionSetDecodeWhenDrawn(ICMDecompressionSessionRef s, bool on)
{
  if (!s)
    return paramErr;
  s->decodeWhenDrawn = on;
  return 0;
}
