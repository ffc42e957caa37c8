// AMR-NB through libopencore-amrnb: 8 kHz mono, 20 ms frames at 12.2 kbit/s.
#include <cstring>

#include "AudioEncoderBase.h"

extern "C" {
#include <opencore-amrnb/interf_enc.h>
}

namespace kvcodec {

namespace {

class AmrEncoder final : public EncoderBase {
public:
  ~AmrEncoder() override
  {
    // open() can stop with just one of the two allocated, so the state is checked here;
    // av_packet_free accepts a null packet.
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
    // A null frame marks the end of the stream. Each call below yields its packet at once, so
    // nothing is left to drain.
    if (!frame)
      return 0;
    // A 12.2 kbit/s frame takes 244 bits, 31 bytes when rounded up, plus one header byte: 32, well
    // within the buffer.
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
    // Drops the packet's data once the sink returns, so a sink that keeps it needs its own
    // reference.
    av_packet_unref(mPacket);
    return st;
  }

private:
  void* mState = nullptr;
  AVPacket* mPacket = nullptr;
};

} // namespace

std::unique_ptr<AudioEncoder> openAmrEncoder(const AudioTrackFormat& f, OSStatus* status)
{
  auto e = std::make_unique<AmrEncoder>();
  *status = e->open(f);
  // Returned even when open() failed; AudioEncoder::create discards it on a nonzero status.
  return e;
}

} // namespace kvcodec
