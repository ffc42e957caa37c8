#include "AudioEncoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "Base/ErrorLog.h"

extern "C" {
#include <libavutil/audio_fifo.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <opencore-amrnb/interf_enc.h>
}

namespace kvcodec {

// ---------------------------------------------------------------------------------------
// Tables

namespace {
constexpr PcmFormatRow kPcmRows[] = {
    {8, false, true, false, AV_CODEC_ID_PCM_S8},
    {8, false, false, false, AV_CODEC_ID_PCM_U8},
    {16, false, true, false, AV_CODEC_ID_PCM_S16LE},
    {16, false, true, true, AV_CODEC_ID_PCM_S16BE},
    {24, false, true, false, AV_CODEC_ID_PCM_S24LE},
    {24, false, true, true, AV_CODEC_ID_PCM_S24BE},
    {32, false, true, false, AV_CODEC_ID_PCM_S32LE},
    {32, false, true, true, AV_CODEC_ID_PCM_S32BE},
    {32, true, true, false, AV_CODEC_ID_PCM_F32LE},
    {32, true, true, true, AV_CODEC_ID_PCM_F32BE},
    {64, true, true, false, AV_CODEC_ID_PCM_F64LE},
    {64, true, true, true, AV_CODEC_ID_PCM_F64BE},
};

// Platform channel labels and FFmpeg's speakers.
constexpr ChannelLabelRow kLabelRows[] = {
    {1, AV_CHAN_FRONT_LEFT},           {2, AV_CHAN_FRONT_RIGHT},
    {3, AV_CHAN_FRONT_CENTER},         {4, AV_CHAN_LOW_FREQUENCY},
    {5, AV_CHAN_BACK_LEFT},            {6, AV_CHAN_BACK_RIGHT},
    {7, AV_CHAN_FRONT_LEFT_OF_CENTER}, {8, AV_CHAN_FRONT_RIGHT_OF_CENTER},
    {9, AV_CHAN_BACK_CENTER},          {10, AV_CHAN_SIDE_LEFT},
    {11, AV_CHAN_SIDE_RIGHT},          {12, AV_CHAN_TOP_CENTER},
    {13, AV_CHAN_TOP_FRONT_LEFT},      {14, AV_CHAN_TOP_FRONT_CENTER},
    {15, AV_CHAN_TOP_FRONT_RIGHT},     {16, AV_CHAN_TOP_BACK_LEFT},
    {17, AV_CHAN_TOP_BACK_CENTER},     {18, AV_CHAN_TOP_BACK_RIGHT},
    {38, AV_CHAN_STEREO_LEFT},         {39, AV_CHAN_STEREO_RIGHT},
};

} // namespace

std::span<const PcmFormatRow> pcmFormatTable() { return kPcmRows; }

AVCodecID pcmCodecForDescription(const AudioStreamBasicDescription& d)
{
  if (d.mFormatID != kAudioFormatLinearPCM)
    return AV_CODEC_ID_NONE;
  const bool isFloat = d.mFormatFlags & kAudioFormatFlagIsFloat;
  const bool isSigned = isFloat || (d.mFormatFlags & kAudioFormatFlagIsSignedInteger);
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
    d.mFormatFlags = kAudioFormatFlagIsPacked | (r.isFloat ? kAudioFormatFlagIsFloat : 0) |
                     (r.isSigned && !r.isFloat ? kAudioFormatFlagIsSignedInteger : 0) |
                     (r.bigEndian ? kAudioFormatFlagIsBigEndian : 0);
    d.mBitsPerChannel = r.bits;
    d.mChannelsPerFrame = channels;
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
  return 0;
}

void layoutForTrack(std::span<const uint8_t> layoutBytes, uint32_t channels, AVChannelLayout* out)
{
  const auto labels = labelsOfLayoutBytes(layoutBytes).value_or(std::vector<uint32_t>{});
  if (labels.size() == channels) {
    // A native mask needs distinct speakers in FFmpeg's order.
    uint64_t mask = 0;
    int last = -1;
    bool native = true;
    for (uint32_t l : labels) {
      const AVChannel c = channelForLabel(l);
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

// ---------------------------------------------------------------------------------------
// The common path: drift correction, conversion, framing

namespace {

OSStatus avStatus(int err) { return err == AVERROR(ENOMEM) ? memFullErr : codecErr; }

class EncoderBase : public AudioEncoder {
public:
  ~EncoderBase() override
  {
    swr_free(&mSwr);
    if (mFifo)
      av_audio_fifo_free(mFifo);
    av_frame_free(&mFrame);
  }

  AVRational timeBase() const override { return AVRational{1, mOutRate}; }
  int64_t endNs() const override
  {
    return int64_t(double(mProduced) * 1e9 / double(mOutRate));
  }
  void setDriftCorrection(bool on) override { mDrift = on; }

  OSStatus push(const float* in, uint32_t frames, int64_t timeNs, const PacketSink& sink) override
  {
    if (!mStarted) {
      // Samples captured before the run began are dropped; a late first buffer is placed
      // at its own time, after silence, so that it stays in sync with the picture.
      if (timeNs < 0) {
        const auto skip = uint64_t(std::llround(double(-timeNs) * mInRate / 1e9));
        if (skip >= frames)
          return 0;
        in += skip * mInChannels;
        frames -= uint32_t(skip);
        timeNs = 0;
      }
      mStarted = true;
      mT0 = timeNs;
      if (OSStatus err = writeSilence(std::llround(double(timeNs) * mOutRate / 1e9), sink))
        return err;
    }
    if (mDrift)
      compensate(frames, timeNs);
    const uint8_t* inData[1] = {reinterpret_cast<const uint8_t*>(in)};
    if (OSStatus err = convert(inData, int(frames), sink))
      return err;
    mInCount += frames;
    return 0;
  }

  OSStatus padTo(int64_t endNs, const PacketSink& sink) override
  {
    if (!mStarted) {
      mStarted = true;
      mT0 = 0;
    }
    // What the resampler still holds was captured before the device went: it goes in its
    // place, and the silence after it (not the other way round at the end).
    if (OSStatus err = convert(nullptr, 0, sink))
      return err;
    const double target = double(endNs) * mOutRate / 1e9;
    const double have = double(mProduced);
    if (target > have)
      return writeSilence(std::llround(target - have), sink);
    return 0;
  }

  OSStatus flush(const PacketSink& sink) override
  {
    if (OSStatus err = convert(nullptr, 0, sink))
      return err;
    const int left = av_audio_fifo_size(mFifo);
    if (left > 0) {
      int n = left;
      if (!mSmallLastFrame) {
        n = mFrameSize;
        if (OSStatus err = fifoSilence(n - left))
          return err;
      }
      if (OSStatus err = encodeFromFifo(n, sink))
        return err;
    }
    return encode(nullptr, sink);
  }

protected:
  // Subclasses set these, then call setUp().
  double mInRate = 48000;
  int mInChannels = 2;
  int mOutRate = 48000;
  int mOutChannels = 2;
  AVSampleFormat mOutFormat = AV_SAMPLE_FMT_S16;
  int mFrameSize = 1024;
  bool mSmallLastFrame = true;
  int64_t mOutPts = 0;

  OSStatus setUp()
  {
    AVChannelLayout inLayout, outLayout;
    av_channel_layout_default(&inLayout, mInChannels);
    av_channel_layout_default(&outLayout, mOutChannels);
    int err = swr_alloc_set_opts2(&mSwr, &outLayout, mOutFormat, mOutRate, &inLayout,
                                  AV_SAMPLE_FMT_FLT, int(std::lround(mInRate)), 0, nullptr);
    if (err >= 0) {
      // Always through the resampler, so that drift compensation is available.
      av_opt_set_int(mSwr, "flags", SWR_FLAG_RESAMPLE, 0);
      if (mOutChannels != mInChannels) {
        // Downmix: every channel with the same weight.
        std::vector<double> matrix(size_t(mInChannels) * size_t(mOutChannels),
                                   1.0 / mInChannels);
        err = swr_set_matrix(mSwr, matrix.data(), mInChannels);
      }
      if (err >= 0)
        err = swr_init(mSwr);
    }
    av_channel_layout_uninit(&inLayout);
    av_channel_layout_uninit(&outLayout);
    if (err < 0)
      return avStatus(err);
    mFifo = av_audio_fifo_alloc(mOutFormat, mOutChannels, mFrameSize * 4);
    mFrame = av_frame_alloc();
    if (!mFifo || !mFrame)
      return memFullErr;
    return 0;
  }

  // One frame of the output format, or null to drain the codec.
  virtual OSStatus encode(AVFrame* frame, const PacketSink& sink) = 0;
  virtual void fillFrameLayout(AVFrame* frame) { av_channel_layout_default(&frame->ch_layout, mOutChannels); }

private:
  SwrContext* mSwr = nullptr;
  AVAudioFifo* mFifo = nullptr;
  AVFrame* mFrame = nullptr;
  std::vector<uint8_t*> mPlanes;
  std::vector<uint8_t> mConvBuffer;
  bool mStarted = false;
  bool mDrift = true;
  int64_t mT0 = 0;          // run time of the first sample
  uint64_t mInCount = 0;    // input frames taken since then
  int64_t mProduced = 0;    // output frames produced (silence included)

  // Chooses how many output samples this buffer should become so that the track's end
  // stays on the run clock: the device's real rate is measured over the whole take.
  void compensate(uint32_t frames, int64_t timeNs)
  {
    const double elapsed = double(timeNs - mT0) / 1e9;
    const double inRate = elapsed >= 2.0 && mInCount ? double(mInCount) / elapsed : mInRate;
    const double target =
        double(mT0) * mOutRate / 1e9 + double(mInCount + frames) * mOutRate / inRate;
    const double produced = double(mProduced) + double(swr_get_delay(mSwr, mOutRate));
    const double nominal = double(frames) * mOutRate / mInRate;
    double delta = target - produced - nominal;
    delta = std::clamp(delta, -0.05 * nominal, 0.05 * nominal);
    const int d = int(std::lround(delta));
    swr_set_compensation(mSwr, d, d ? std::max(1, int(std::lround(nominal))) : 0);
  }

  OSStatus convert(const uint8_t** in, int frames, const PacketSink& sink)
  {
    const int room = swr_get_out_samples(mSwr, frames) + 64;
    const int planes = av_sample_fmt_is_planar(mOutFormat) ? mOutChannels : 1;
    int linesize = 0;
    const int need = av_samples_get_buffer_size(&linesize, mOutChannels, room, mOutFormat, 1);
    if (need < 0)
      return paramErr;
    if (mConvBuffer.size() < size_t(need))
      mConvBuffer.resize(size_t(need));
    mPlanes.assign(size_t(planes), nullptr);
    av_samples_fill_arrays(mPlanes.data(), &linesize, mConvBuffer.data(), mOutChannels, room,
                           mOutFormat, 1);
    const int got = swr_convert(mSwr, mPlanes.data(), room, in, frames);
    if (got < 0)
      return avStatus(got);
    if (got > 0 && av_audio_fifo_write(mFifo, reinterpret_cast<void**>(mPlanes.data()), got) < got)
      return memFullErr;
    mProduced += got;
    return drain(sink);
  }

  OSStatus fifoSilence(int64_t n)
  {
    while (n > 0) {
      const int chunk = int(std::min<int64_t>(n, 4096));
      const int planes = av_sample_fmt_is_planar(mOutFormat) ? mOutChannels : 1;
      int linesize = 0;
      const int need = av_samples_get_buffer_size(&linesize, mOutChannels, chunk, mOutFormat, 1);
      if (mConvBuffer.size() < size_t(need))
        mConvBuffer.resize(size_t(need));
      mPlanes.assign(size_t(planes), nullptr);
      av_samples_fill_arrays(mPlanes.data(), &linesize, mConvBuffer.data(), mOutChannels, chunk,
                             mOutFormat, 1);
      av_samples_set_silence(mPlanes.data(), 0, chunk, mOutChannels, mOutFormat);
      if (av_audio_fifo_write(mFifo, reinterpret_cast<void**>(mPlanes.data()), chunk) < chunk)
        return memFullErr;
      n -= chunk;
    }
    return 0;
  }

  OSStatus writeSilence(int64_t n, const PacketSink& sink)
  {
    if (n <= 0)
      return 0;
    if (OSStatus err = fifoSilence(n))
      return err;
    mProduced += n;
    return drain(sink);
  }

  OSStatus drain(const PacketSink& sink)
  {
    while (av_audio_fifo_size(mFifo) >= mFrameSize)
      if (OSStatus err = encodeFromFifo(mFrameSize, sink))
        return err;
    return 0;
  }

  OSStatus encodeFromFifo(int n, const PacketSink& sink)
  {
    av_frame_unref(mFrame);
    mFrame->nb_samples = n;
    mFrame->format = mOutFormat;
    mFrame->sample_rate = mOutRate;
    fillFrameLayout(mFrame);
    if (av_frame_get_buffer(mFrame, 0) < 0)
      return memFullErr;
    if (av_audio_fifo_read(mFifo, reinterpret_cast<void**>(mFrame->data), n) < n)
      return codecErr;
    mFrame->pts = mOutPts;
    mOutPts += n;
    return encode(mFrame, sink);
  }
};

// ---- FFmpeg's own encoders: PCM, AAC, Apple Lossless, IMA 4:1 ----
class FFmpegAudioEncoder final : public EncoderBase {
public:
  ~FFmpegAudioEncoder() override
  {
    avcodec_free_context(&mCtx);
    av_packet_free(&mPacket);
  }

  OSStatus open(const AudioTrackFormat& f, AVCodecID id)
  {
    const AVCodec* codec = avcodec_find_encoder(id);
    if (!codec)
      return formatNotSupported;
    mCtx = avcodec_alloc_context3(codec);
    mPacket = av_packet_alloc();
    if (!mCtx || !mPacket)
      return memFullErr;
    mInRate = f.sampleRate;
    mInChannels = int(f.channels);
    mOutChannels = int(f.channels);
    mOutRate = int(std::lround(f.output.mSampleRate > 0 ? f.output.mSampleRate : f.sampleRate));
    mOutFormat = codec->sample_fmts ? codec->sample_fmts[0] : AV_SAMPLE_FMT_S16;
    if (id == AV_CODEC_ID_ALAC) {
      // Apple Lossless flags carry the source depth: 1 = 16 bit, 2 = 20, 3 = 24, 4 = 32.
      const bool deep = f.output.mFormatFlags >= 2;
      mOutFormat = deep ? AV_SAMPLE_FMT_S32P : AV_SAMPLE_FMT_S16P;
      if (deep)
        mCtx->bits_per_raw_sample = 24;
    }
    mCtx->sample_fmt = mOutFormat;
    mCtx->sample_rate = mOutRate;
    mCtx->time_base = AVRational{1, mOutRate};
    layoutForTrack(f.layout, f.channels, &mCtx->ch_layout);
    if (codec->ch_layouts) {
      // An encoder with a fixed set of layouts gets the default one for the count.
      bool listed = false;
      for (auto* l = codec->ch_layouts; l->nb_channels; ++l)
        listed = listed || av_channel_layout_compare(l, &mCtx->ch_layout) == 0;
      if (!listed) {
        av_channel_layout_uninit(&mCtx->ch_layout);
        av_channel_layout_default(&mCtx->ch_layout, int(f.channels));
      }
    }
    if (id == AV_CODEC_ID_AAC)
      mCtx->bit_rate = bitRateOfCookie(f.cookie).value_or(64000 * f.channels);
    mCtx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (int err = avcodec_open2(mCtx, codec, nullptr); err < 0)
      return formatNotSupported;
    mFrameSize = mCtx->frame_size > 0 ? mCtx->frame_size : 1024;
    mSmallLastFrame = mCtx->frame_size <= 0 ||
                      (codec->capabilities & (AV_CODEC_CAP_SMALL_LAST_FRAME |
                                              AV_CODEC_CAP_VARIABLE_FRAME_SIZE));
    return setUp();
  }

  void fillParameters(AVCodecParameters* par) const override
  {
    avcodec_parameters_from_context(par, mCtx);
  }
  int64_t primingSamples() const override { return mCtx->initial_padding; }

protected:
  void fillFrameLayout(AVFrame* frame) override
  {
    av_channel_layout_copy(&frame->ch_layout, &mCtx->ch_layout);
  }

  OSStatus encode(AVFrame* frame, const PacketSink& sink) override
  {
    int err = avcodec_send_frame(mCtx, frame);
    if (err < 0 && err != AVERROR_EOF)
      return avStatus(err);
    for (;;) {
      err = avcodec_receive_packet(mCtx, mPacket);
      if (err == AVERROR(EAGAIN) || err == AVERROR_EOF)
        return 0;
      if (err < 0)
        return avStatus(err);
      OSStatus st = sink(mPacket);
      av_packet_unref(mPacket);
      if (st)
        return st;
    }
  }

private:
  AVCodecContext* mCtx = nullptr;
  AVPacket* mPacket = nullptr;
};

// ---- AMR-NB through libopencore-amrnb: 8 kHz mono, 20 ms frames ----
class AmrEncoder final : public EncoderBase {
public:
  ~AmrEncoder() override
  {
    if (mState)
      Encoder_Interface_exit(mState);
    av_packet_free(&mPacket);
  }

  OSStatus open(const AudioTrackFormat& f)
  {
    mState = Encoder_Interface_init(0);
    mPacket = av_packet_alloc();
    if (!mState || !mPacket)
      return memFullErr;
    mInRate = f.sampleRate;
    mInChannels = int(f.channels);
    mOutChannels = 1;
    mOutRate = 8000;
    mOutFormat = AV_SAMPLE_FMT_S16;
    mFrameSize = 160;
    mSmallLastFrame = false;
    return setUp();
  }

  void fillParameters(AVCodecParameters* par) const override
  {
    par->codec_type = AVMEDIA_TYPE_AUDIO;
    par->codec_id = AV_CODEC_ID_AMR_NB;
    par->sample_rate = 8000;
    av_channel_layout_uninit(&par->ch_layout);
    av_channel_layout_default(&par->ch_layout, 1);
    par->frame_size = 160;
    par->format = AV_SAMPLE_FMT_S16;
  }

protected:
  OSStatus encode(AVFrame* frame, const PacketSink& sink) override
  {
    if (!frame)
      return 0;
    uint8_t out[64];
    const int n = Encoder_Interface_Encode(mState, MR122,
                                           reinterpret_cast<const short*>(frame->data[0]), out, 0);
    if (n <= 0)
      return codecErr;
    if (av_new_packet(mPacket, n) < 0)
      return memFullErr;
    std::memcpy(mPacket->data, out, size_t(n));
    mPacket->pts = mPacket->dts = frame->pts;
    mPacket->duration = 160;
    mPacket->flags |= AV_PKT_FLAG_KEY;
    OSStatus st = sink(mPacket);
    av_packet_unref(mPacket);
    return st;
  }

private:
  void* mState = nullptr;
  AVPacket* mPacket = nullptr;
};

AVCodecID compressedCodecFor(uint32_t formatID)
{
  switch (formatID) {
  case kAudioFormatMPEG4AAC: return AV_CODEC_ID_AAC;
  case kAudioFormatAppleLossless: return AV_CODEC_ID_ALAC;
  case kAudioFormatAppleIMA4: return AV_CODEC_ID_ADPCM_IMA_QT;
  default: return AV_CODEC_ID_NONE;
  }
}

} // namespace

std::vector<uint8_t> bitRateCookie(uint32_t bitsPerSecond)
{
  const uint32_t tag = fourcc("brat");
  std::vector<uint8_t> v(8);
  for (int i = 0; i < 4; ++i) {
    v[size_t(i)] = uint8_t(tag >> (24 - 8 * i));
    v[size_t(4 + i)] = uint8_t(bitsPerSecond >> (24 - 8 * i));
  }
  return v;
}

std::optional<uint32_t> bitRateOfCookie(std::span<const uint8_t> cookie)
{
  if (cookie.size() != 8)
    return std::nullopt;
  uint32_t tag = 0, rate = 0;
  for (int i = 0; i < 4; ++i) {
    tag = tag << 8 | cookie[size_t(i)];
    rate = rate << 8 | cookie[size_t(4 + i)];
  }
  if (tag != fourcc("brat") || rate == 0)
    return std::nullopt;
  return rate;
}

namespace {
std::unique_ptr<AudioEncoder> makeEncoder(const AudioTrackFormat& f, OSStatus* status)
{
  OSStatus st = 0;
  std::unique_ptr<AudioEncoder> result;
  if (f.channels < 1 || f.channels > 16 || !(f.sampleRate >= 1000 && f.sampleRate <= 384000)) {
    st = paramErr;
  } else if (f.output.mFormatID == kAudioFormatAMR) {
    auto e = std::make_unique<AmrEncoder>();
    st = e->open(f);
    result = std::move(e);
  } else {
    AVCodecID id = f.output.mFormatID == kAudioFormatLinearPCM
                       ? pcmCodecForDescription(f.output)
                       : compressedCodecFor(f.output.mFormatID);
    if (id == AV_CODEC_ID_NONE) {
      st = formatNotSupported;
    } else {
      auto e = std::make_unique<FFmpegAudioEncoder>();
      st = e->open(f, id);
      result = std::move(e);
    }
  }
  if (st)
    result.reset();
  if (status)
    *status = st;
  return result;
}
} // namespace

OSStatus canEncode(const AudioTrackFormat& format)
{
  OSStatus st = noErr;
  auto e = makeEncoder(format, &st);
  return e ? noErr : (st ? st : formatNotSupported);
}

std::unique_ptr<AudioEncoder> AudioEncoder::create(const AudioTrackFormat& f, OSStatus* status)
{
  OSStatus st = noErr;
  auto result = makeEncoder(f, &st);
  if (st)
    KV_LOG_ERR("-[AudioEncoder create]", st);
  if (status)
    *status = st;
  return result;
}

} // namespace kvcodec
