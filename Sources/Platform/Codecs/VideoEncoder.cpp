/*
 * Turns timed video frames into packets for a movie track, by copying compressed frames, storing
 * raw ones as they are or running raw ones through an FFmpeg encoder. create() checks the format
 * and picks one of three subclasses of a common base. push() converts the time to 90 kHz ticks,
 * drops frames that do not advance, and calls the subclass's encodeFrame(), which passes its
 * packets to emit(). emit() keeps the newest packet back until the next one gives its duration, so
 * the caller must end with flush() to get the last one.
 */
#include "VideoEncoder.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "Base/ErrorLog.h"
#include "PackedYUV.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
}

namespace kvcodec {

namespace {

struct SourceRow {
  OSType code;
  AVPixelFormat pix; // NONE: compressed
  AVCodecID codec;   // the codec of a compressed source
};
// Each row has either a raw pixel layout or a codec, the other being NONE; create() tells raw from
// compressed by that.
constexpr SourceRow kSources[] = {
    {fourcc("2vuy"), AV_PIX_FMT_UYVY422, AV_CODEC_ID_NONE},
    {fourcc("yuvs"), AV_PIX_FMT_YUYV422, AV_CODEC_ID_NONE},
    {fourcc("jpeg"), AV_PIX_FMT_NONE, AV_CODEC_ID_MJPEG},
    {fourcc("dmb1"), AV_PIX_FMT_NONE, AV_CODEC_ID_MJPEG},
    {fourcc("avc1"), AV_PIX_FMT_NONE, AV_CODEC_ID_H264},
};

const SourceRow* sourceRow(OSType code)
{
  for (const auto& r : kSources)
    if (r.code == code)
      return &r;
  return nullptr;
}

constexpr int64_t kTimeScale = 90000;

// Rounds to the nearest tick, so a 30 fps step of 33,333,333 ns becomes 3000 and not 2999. toNs()
// cuts the fraction off, and 3000 goes back to 33,333,333.
int64_t toTicks(int64_t ns) { return int64_t(std::llround(double(ns) * kTimeScale / 1e9)); }
int64_t toNs(int64_t ticks) { return int64_t(double(ticks) * 1e9 / kTimeScale); }

OSStatus avStatus(int err) { return err == AVERROR(ENOMEM) ? memFullErr : codecErr; }

// Packets leave one behind, so that each gets its real duration (the next one's time
// minus its own) and the last one lasts until the end of the take.
class Base : public VideoEncoder {
public:
  explicit Base(const VideoTrackFormat& f) : mFormat(f)
  {
    // The nominal length of one frame: 3600 ticks at 25 fps, 3003 at 29.97. Rates below 1 count as
    // 1, which limits it to 90000 ticks, one second.
    mFrameTicks = std::max<int64_t>(1, std::llround(kTimeScale / std::max(1.0, f.frameRate)));
    mHeld = av_packet_alloc();
  }
  ~Base() override { av_packet_free(&mHeld); }

  AVRational timeBase() const override { return AVRational{1, int(kTimeScale)}; }
  int64_t endNs() const override { return toNs(mEndTicks); }
  int64_t framesWritten() const override { return mFrames; }

  OSStatus push(std::span<const uint8_t> frame, int64_t timeNs, const PacketSink& sink) override
  {
    // Every frame at the time it was captured, the first one too: a camera that starts
    // after Record begins its track that much later, in step with the sound.
    const int64_t pts = std::max<int64_t>(0, toTicks(timeNs));
    // Compared in ticks, not nanoseconds: frames at 33,333,333 and 33,335,000 ns both land on tick
    // 3000, so the second is dropped.
    if (mFrames > 0 && pts <= mLastPts)
      return 0;
    if (OSStatus err = encodeFrame(frame, pts, sink))
      return err;
    mLastPts = pts;
    ++mFrames;
    mEndTicks = std::max(mEndTicks, pts + mFrameTicks);
    return 0;
  }

  OSStatus flush(int64_t endNs, const PacketSink& sink) override
  {
    // Comes first because packets still inside the encoder pass through emit() and replace the
    // held one; only the last of them may be stretched to the end.
    if (OSStatus err = drainEncoder(sink))
      return err;
    if (!mHasHeld)
      return 0;
    const int64_t until = toTicks(endNs);
    // With the last frame at tick 9000 and 3000 ticks a frame, an end at 0.2 s (18000) gives a
    // duration of 9000, while an end at 0.1 s (9000) is not later and gives 3000.
    const int64_t end = until > mHeld->pts ? until : mHeld->pts + mFrameTicks;
    mHeld->duration = end - mHeld->pts;
    mEndTicks = end;
    // Cleared before the sink runs, so a second flush() writes nothing, even if the sink failed.
    mHasHeld = false;
    OSStatus st = sink(mHeld);
    av_packet_unref(mHeld);
    return st;
  }

protected:
  VideoTrackFormat mFormat;
  int64_t mFrameTicks = 3000;

  virtual OSStatus encodeFrame(std::span<const uint8_t> frame, int64_t pts,
                               const PacketSink& sink) = 0;
  virtual OSStatus drainEncoder(const PacketSink&) { return 0; }

  // Every packet, in presentation order, passes here.
  OSStatus emit(AVPacket* p, const PacketSink& sink)
  {
    OSStatus st = 0;
    if (mHasHeld) {
      mHeld->duration = std::max<int64_t>(1, p->pts - mHeld->pts);
      st = sink(mHeld);
      av_packet_unref(mHeld);
    }
    // Takes over the data and leaves `p` blank for its owner to reuse. This happens even when the
    // sink failed: the new packet is held and the error returned.
    av_packet_move_ref(mHeld, p);
    mHasHeld = true;
    return st;
  }

private:
  AVPacket* mHeld = nullptr;
  bool mHasHeld = false;
  int64_t mFrames = 0;
  int64_t mLastPts = -1;
  int64_t mEndTicks = 0;
};

// ---- compressed sources written as they came ----
class PassThrough final : public Base {
public:
  PassThrough(const VideoTrackFormat& f, AVCodecID codec) : Base(f), mCodec(codec)
  {
    mPacket = av_packet_alloc();
  }
  ~PassThrough() override { av_packet_free(&mPacket); }

  bool parametersReady() const override { return mCodec != AV_CODEC_ID_H264 || !mExtra.empty(); }
  void fillParameters(AVCodecParameters* par) const override
  {
    par->codec_type = AVMEDIA_TYPE_VIDEO;
    par->codec_id = mCodec;
    par->width = mFormat.width;
    par->height = mFormat.height;
    if (!mExtra.empty()) {
      // Comes from FFmpeg's allocator because `par` owns it and FFmpeg frees it; the zeroed
      // padding is there for bitstream readers that read past the end.
      par->extradata =
          static_cast<uint8_t*>(av_mallocz(mExtra.size() + AV_INPUT_BUFFER_PADDING_SIZE));
      if (par->extradata) {
        std::memcpy(par->extradata, mExtra.data(), mExtra.size());
        par->extradata_size = int(mExtra.size());
      }
    }
  }

protected:
  OSStatus encodeFrame(std::span<const uint8_t> frame, int64_t pts, const PacketSink& sink) override
  {
    if (frame.empty())
      return 0;
    // A JPEG picture stands alone, so it is a key frame; an H.264 frame is one only if scanH264()
    // meets an IDR slice.
    bool key = true;
    if (mCodec == AV_CODEC_ID_H264) {
      key = false;
      scanH264(frame, &key);
    }
    if (av_new_packet(mPacket, int(frame.size())) < 0)
      return memFullErr;
    // Copied because emit() holds the packet beyond this call, while `frame` only views the
    // caller's memory.
    std::memcpy(mPacket->data, frame.data(), frame.size());
    mPacket->pts = mPacket->dts = pts;
    if (key)
      mPacket->flags |= AV_PKT_FLAG_KEY;
    return emit(mPacket, sink);
  }

private:
  AVCodecID mCodec;
  AVPacket* mPacket = nullptr;
  std::vector<uint8_t> mExtra;

  // Finds IDR slices, and keeps the first SPS and PPS as the track's parameter sets.
  void scanH264(std::span<const uint8_t> b, bool* key)
  {
    const bool wantExtra = mExtra.empty();
    std::vector<uint8_t> extra;
    size_t i = 0;
    auto next = [&](size_t from) {
      for (size_t k = from; k + 3 <= b.size(); ++k)
        if (b[k] == 0 && b[k + 1] == 0 && b[k + 2] == 1)
          return k;
      return b.size();
    };
    i = next(0);
    while (i < b.size()) {
      const size_t start = i + 3;
      size_t end = next(start);
      // A four-byte start code has a zero ahead of the 00 00 01 that next() finds, and it is not
      // part of the unit before. In 00 00 00 01 67 AA 00 00 00 01 65 the unit starts at 4, the
      // next code is found at 7 and the stop moves back to 6, leaving 67 AA.
      const size_t stop = end < b.size() && end > start && b[end - 1] == 0 ? end - 1 : end;
      if (start < b.size()) {
        // The low five bits are the NAL unit type: 0x65 gives 5 (IDR slice), 0x67 gives 7 (SPS),
        // 0x68 gives 8 (PPS).
        const int type = b[start] & 0x1F;
        if (type == 5)
          *key = true;
        if (wantExtra && (type == 7 || type == 8)) {
          static constexpr uint8_t sc[4] = {0, 0, 0, 1};
          extra.insert(extra.end(), sc, sc + 4);
          extra.insert(extra.end(), b.begin() + long(start), b.begin() + long(stop));
        }
      }
      i = end;
    }
    // Parameter sets are kept only from a frame that also has an IDR slice; until one comes,
    // parametersReady() stays false.
    if (wantExtra && *key)
      mExtra = std::move(extra);
  }
};

// ---- raw sources stored uncompressed ----
class Uncompressed final : public Base {
public:
  Uncompressed(const VideoTrackFormat& f, AVPixelFormat pix) : Base(f), mPix(pix)
  {
    mPacket = av_packet_alloc();
  }
  ~Uncompressed() override { av_packet_free(&mPacket); }

  bool parametersReady() const override { return true; }
  void fillParameters(AVCodecParameters* par) const override
  {
    par->codec_type = AVMEDIA_TYPE_VIDEO;
    par->codec_id = AV_CODEC_ID_RAWVIDEO;
    par->format = mPix;
    par->width = mFormat.width;
    par->height = mFormat.height;
    par->bits_per_coded_sample = 16;
  }

protected:
  OSStatus encodeFrame(std::span<const uint8_t> frame, int64_t pts, const PacketSink& sink) override
  {
    // Two bytes a pixel without row padding: 1920 x 1080 takes 4,147,200. The limits in create()
    // keep this within int (at most 8192 x 8192 x 2 = 134,217,728). Bytes beyond it are left out.
    const size_t size = size_t(mFormat.width) * size_t(mFormat.height) * 2;
    if (frame.size() < size)
      return 0; // a short frame is dropped
    if (av_new_packet(mPacket, int(size)) < 0)
      return memFullErr;
    std::memcpy(mPacket->data, frame.data(), size);
    mPacket->pts = mPacket->dts = pts;
    mPacket->flags |= AV_PKT_FLAG_KEY;
    return emit(mPacket, sink);
  }

private:
  AVPixelFormat mPix;
  AVPacket* mPacket = nullptr;
};

// ---- raw sources through an FFmpeg encoder (Motion JPEG, H.264) ----
class Encoded final : public Base {
public:
  Encoded(const VideoTrackFormat& f, AVPixelFormat source) : Base(f), mSource(source) {}
  ~Encoded() override
  {
    avcodec_free_context(&mCtx);
    av_frame_free(&mFrame);
    av_packet_free(&mPacket);
  }

  OSStatus open(AVCodecID id)
  {
    const AVCodec* codec =
        id == AV_CODEC_ID_H264 ? avcodec_find_encoder_by_name("libx264") : avcodec_find_encoder(id);
    if (!codec)
      return formatNotSupported;
    mCtx = avcodec_alloc_context3(codec);
    mFrame = av_frame_alloc();
    mPacket = av_packet_alloc();
    if (!mCtx || !mFrame || !mPacket)
      return memFullErr;
    mCtx->width = mFormat.width;
    mCtx->height = mFormat.height;
    mCtx->time_base = timeBase();
    mCtx->framerate = av_d2q(mFormat.frameRate, 1000);
    // Puts the H.264 parameter sets into the context's extradata on opening, so fillParameters()
    // has them before the first frame.
    mCtx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    // One thread for each 64 lines, from 1 to 8: 48 lines give 1, 240 give 3, 1080 give 8.
    mCtx->thread_count = std::clamp(mFormat.height / 64, 1, 8);
    AVDictionary* opts = nullptr;
    if (id == AV_CODEC_ID_MJPEG) {
      mCtx->pix_fmt = AV_PIX_FMT_YUVJ422P;
      mCtx->color_range = AVCOL_RANGE_JPEG;
      // Asks for a fixed quantiser instead of a bit rate; encodeFrame() has to repeat the quality
      // on each frame.
      mCtx->flags |= AV_CODEC_FLAG_QSCALE;
      mCtx->global_quality = FF_QP2LAMBDA * 4;
      mCtx->thread_type = FF_THREAD_SLICE;
    } else {
      mCtx->pix_fmt = AV_PIX_FMT_YUV420P;
      mCtx->color_range = AVCOL_RANGE_MPEG;
      // Each fragment of the file should start with a key frame.
      mCtx->gop_size = std::max(1, int(std::lround(mFormat.frameRate)));
      // Without B-frames, packets leave in presentation order, which emit() relies on when it
      // subtracts times.
      mCtx->max_b_frames = 0;
      av_dict_set(&opts, "preset", "veryfast", 0);
      av_dict_set(&opts, "tune", "zerolatency", 0);
    }
    const int err = avcodec_open2(mCtx, codec, &opts);
    av_dict_free(&opts);
    if (err < 0)
      return formatNotSupported;
    mFrame->format = mCtx->pix_fmt;
    mFrame->width = mFormat.width;
    mFrame->height = mFormat.height;
    if (av_frame_get_buffer(mFrame, 0) < 0)
      return memFullErr;
    return 0;
  }

  bool parametersReady() const override { return true; }
  void fillParameters(AVCodecParameters* par) const override
  {
    avcodec_parameters_from_context(par, mCtx);
  }

protected:
  OSStatus encodeFrame(std::span<const uint8_t> frame, int64_t pts, const PacketSink& sink) override
  {
    const size_t size = size_t(mFormat.width) * size_t(mFormat.height) * 2;
    if (frame.size() < size)
      return 0;
    // The encoder may still hold a reference to the previous picture. The frame then gets a buffer
    // of its own, so convert() does not overwrite pixels in use.
    if (av_frame_make_writable(mFrame) < 0)
      return memFullErr;
    convert(frame.data());
    mFrame->pts = pts;
    if (mCtx->flags & AV_CODEC_FLAG_QSCALE)
      mFrame->quality = mCtx->global_quality;
    int err = avcodec_send_frame(mCtx, mFrame);
    if (err < 0)
      return avStatus(err);
    return receive(sink);
  }

  OSStatus drainEncoder(const PacketSink& sink) override
  {
    if (mDrained)
      return 0;
    // A null frame starts the drain, after which the encoder takes no more frames; the flag makes
    // a repeated flush() skip this.
    mDrained = true;
    const int err = avcodec_send_frame(mCtx, nullptr);
    if (err < 0 && err != AVERROR_EOF)
      return avStatus(err);
    return receive(sink);
  }

private:
  AVPixelFormat mSource;
  AVCodecContext* mCtx = nullptr;
  AVFrame* mFrame = nullptr;
  AVPacket* mPacket = nullptr;
  bool mDrained = false;

  OSStatus receive(const PacketSink& sink)
  {
    for (;;) {
      const int err = avcodec_receive_packet(mCtx, mPacket);
      // EAGAIN means the encoder wants another frame, EOF that the drain is complete; both end the
      // loop normally.
      if (err == AVERROR(EAGAIN) || err == AVERROR_EOF)
        return 0;
      if (err < 0)
        return avStatus(err);
      if (OSStatus st = emit(mPacket, sink))
        return st;
    }
  }

  // Packed 4:2:2 to the encoder's planes: full-range 4:2:2 for JPEG, video-range 4:2:0 for
  // H.264 (chroma of two lines averaged); both one vectorised pass.
  void convert(const uint8_t* src)
  {
    const int w = mFormat.width, h = mFormat.height;
    const PackedYUVOrder order =
        mSource == AV_PIX_FMT_UYVY422 ? PackedYUVOrder::UYVY : PackedYUVOrder::YUYV;
    const size_t stride = size_t(w) * 2;
    if (mCtx->pix_fmt == AV_PIX_FMT_YUVJ422P)
      convertPackedYUVToFullRangePlanar(src, stride, order, w, h, mFrame->data[0],
                                        size_t(mFrame->linesize[0]), mFrame->data[1],
                                        size_t(mFrame->linesize[1]), mFrame->data[2],
                                        size_t(mFrame->linesize[2]));
    else
      convertPackedYUVToPlanar420(src, stride, order, w, h, mFrame->data[0],
                                  size_t(mFrame->linesize[0]), mFrame->data[1],
                                  size_t(mFrame->linesize[1]), mFrame->data[2],
                                  size_t(mFrame->linesize[2]));
  }
};

} // namespace

AVPixelFormat pixelFormatForSource(OSType source)
{
  const SourceRow* r = sourceRow(source);
  // NONE stands for an unknown code as well as for a compressed one.
  return r ? r->pix : AV_PIX_FMT_NONE;
}

// Names the codec without promising that it can be made: a "jpeg" source with compressor "avc1"
// gives H264 here, and create() then refuses it.
AVCodecID codecForCompressor(OSType compressor, OSType source)
{
  const SourceRow* r = sourceRow(source);
  if (!r)
    return AV_CODEC_ID_NONE;
  const bool raw = r->pix != AV_PIX_FMT_NONE;
  switch (compressor) {
  case 0: return raw ? AV_CODEC_ID_MJPEG : r->codec;
  case fourcc("jpeg"): return AV_CODEC_ID_MJPEG;
  case fourcc("avc1"): return AV_CODEC_ID_H264;
  case fourcc("raw "): return raw ? AV_CODEC_ID_RAWVIDEO : AV_CODEC_ID_NONE;
  default: return AV_CODEC_ID_NONE;
  }
}

std::unique_ptr<VideoEncoder> VideoEncoder::create(const VideoTrackFormat& f, OSStatus* status)
{
  OSStatus st = 0;
  std::unique_ptr<VideoEncoder> result;
  const SourceRow* src = sourceRow(f.sourceCodec);
  const AVCodecID out = codecForCompressor(f.compressor, f.sourceCodec);
  // The width must be even because two pixels share a chroma pair. The rate test is negated so
  // that NaN, which fails both comparisons, is refused too.
  if (f.width <= 0 || f.height <= 0 || f.width > 8192 || f.height > 8192 || (f.width & 1) ||
      !(f.frameRate > 0 && f.frameRate <= 1000)) {
    st = paramErr;
  } else if (!src || out == AV_CODEC_ID_NONE) {
    st = formatNotSupported;
  } else if (src->pix == AV_PIX_FMT_NONE) {
    // A compressed source is only ever passed through: recompressing it would need a
    // decoder on this path for no gain.
    if (out != src->codec)
      st = formatNotSupported;
    else
      result = std::make_unique<PassThrough>(f, out);
  } else if (out == AV_CODEC_ID_RAWVIDEO) {
    result = std::make_unique<Uncompressed>(f, src->pix);
  } else {
    auto e = std::make_unique<Encoded>(f, src->pix);
    st = e->open(out);
    result = std::move(e);
  }
  // A failed open() leaves a half-built encoder in `result`; dropping it means a non-zero status
  // goes with a null result.
  if (st) {
    KV_LOG_ERR("-[VideoEncoder create]", st);
    result.reset();
  }
  if (status)
    *status = st;
  return result;
}

} // namespace kvcodec
