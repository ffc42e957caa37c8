/*
 * Chooses and opens an audio encoder for a track format, and passes finished packets to a sink.
 * Creation checks the channel count and rate, sends AMR to its own opener and maps other formats
 * to an FFmpeg codec. The FFmpeg class sets up its codec context first and then calls the base
 * class's setUp; after that each frame sent is followed by draining the packets that are ready.
 * Asking whether a format can be encoded takes the same path as creating, so it really opens an
 * encoder and throws it away.
 */
#include "AudioEncoder.h"

#include "AudioEncoderBase.h"
#include "Base/ErrorLog.h"

namespace kvcodec {

namespace {

// ---- FFmpeg's own encoders: PCM, AAC, Apple Lossless, IMA 4:1 ----
class FFmpegAudioEncoder final : public EncoderBase {
public:
  // Both calls accept null, so this also cleans up after an open() that stopped halfway.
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
    // An output rate of 0 keeps the source rate.
    mOutRate = int(std::lround(f.output.mSampleRate > 0 ? f.output.mSampleRate : f.sampleRate));
    mOutFormat = codec->sample_fmts ? codec->sample_fmts[0] : AV_SAMPLE_FMT_S16;
    if (id == AV_CODEC_ID_ALAC) {
      // Apple Lossless flags carry the source depth: 1 = 16 bit, 2 = 20, 3 = 24, 4 = 32.
      const bool deep = f.output.mFormatFlags >= 2;
      // Flags 2 to 4 all take 32-bit planar samples with 24 significant bits; 0 and 1 take 16-bit
      // ones.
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
      // The codec's list ends with an entry of 0 channels.
      for (auto* l = codec->ch_layouts; l->nb_channels; ++l)
        listed = listed || av_channel_layout_compare(l, &mCtx->ch_layout) == 0;
      if (!listed) {
        // A layout can own a channel map, so it is released before being overwritten.
        av_channel_layout_uninit(&mCtx->ch_layout);
        av_channel_layout_default(&mCtx->ch_layout, int(f.channels));
      }
    }
    // Without a usable cookie the rate is 64000 per channel, so stereo gets 128000.
    if (id == AV_CODEC_ID_AAC)
      mCtx->bit_rate = bitRateOfCookie(f.cookie).value_or(64000 * f.channels);
    // Puts the codec's setup data in the context's extradata, from where fillParameters() copies
    // it. It must be set before the codec is opened.
    mCtx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (int err = avcodec_open2(mCtx, codec, nullptr); err < 0)
      return formatNotSupported;
    // Codecs such as PCM report a frame size of 0 because they take any number of samples; they
    // are fed 1024 at a time.
    mFrameSize = mCtx->frame_size > 0 ? mCtx->frame_size : 1024;
    mSmallLastFrame =
        mCtx->frame_size <= 0 ||
        (codec->capabilities & (AV_CODEC_CAP_SMALL_LAST_FRAME | AV_CODEC_CAP_VARIABLE_FRAME_SIZE));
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

  // A null frame tells FFmpeg to flush. AVERROR_EOF from the send means the encoder was flushed
  // before; the loop below then finds nothing more and returns 0.
  OSStatus encode(AVFrame* frame, const PacketSink& sink) override
  {
    int err = avcodec_send_frame(mCtx, frame);
    if (err < 0 && err != AVERROR_EOF)
      return avStatus(err);
    for (;;) {
      err = avcodec_receive_packet(mCtx, mPacket);
      // EAGAIN means the encoder wants more input before it can give a packet, which is the normal
      // end of a call.
      if (err == AVERROR(EAGAIN) || err == AVERROR_EOF)
        return 0;
      if (err < 0)
        return avStatus(err);
      OSStatus st = sink(mPacket);
      // The one packet is reused for each receive, so the sink must take what it needs before it
      // returns. It is released before the sink's status is checked, so a failing sink leaks
      // nothing.
      av_packet_unref(mPacket);
      if (st)
        return st;
    }
  }

private:
  AVCodecContext* mCtx = nullptr;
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

std::unique_ptr<AudioEncoder> makeEncoder(const AudioTrackFormat& f, OSStatus* status)
{
  OSStatus st = 0;
  std::unique_ptr<AudioEncoder> result;
  // The rate test is a negated range so that a NaN, which fails every comparison, is refused too.
  if (f.channels < 1 || f.channels > 16 || !(f.sampleRate >= 1000 && f.sampleRate <= 384000)) {
    st = paramErr;
  } else if (f.output.mFormatID == kAudioFormatAMR) {
    result = openAmrEncoder(f, &st);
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
  // An encoder whose open failed still sits in the result here; dropping it means a caller gets
  // either a working encoder or null.
  if (st)
    result.reset();
  if (status)
    *status = st;
  return result;
}

} // namespace

std::vector<uint8_t> bitRateCookie(uint32_t bitsPerSecond)
{
  const uint32_t tag = fourcc("brat");
  std::vector<uint8_t> v(8);
  // Most significant byte first: 128000 is 0x0001F400 and is stored as 00 01 F4 00 after the four
  // tag bytes.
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
  // A rate of 0 counts as no rate, so the caller falls back to its default.
  if (tag != fourcc("brat") || rate == 0)
    return std::nullopt;
  return rate;
}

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
