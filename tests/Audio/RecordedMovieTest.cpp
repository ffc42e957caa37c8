// An audio track recorded through the grabber into a real movie, read back from the file.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "AudioFixture.h"
#include "SGAudio.h"
#include "SeqGrab.h"

using namespace kvtest;

namespace {

struct ReadAudio {
  int channels = 0, rate = 0, streams = 0;
  uint32_t tag = 0;
  std::vector<std::vector<float>> samples;
};

// Decodes the first sound track of a movie to float per channel.
ReadAudio readAudio(const std::string& path)
{
  ReadAudio out;
  AVFormatContext* fmt = nullptr;
  if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0)
    return out;
  avformat_find_stream_info(fmt, nullptr);
  const int index = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  for (unsigned i = 0; i < fmt->nb_streams; ++i)
    out.streams += fmt->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO;
  if (index >= 0) {
    AVCodecParameters* par = fmt->streams[index]->codecpar;
    out.channels = par->ch_layout.nb_channels;
    out.rate = par->sample_rate;
    out.tag = par->codec_tag;
    out.samples.resize(size_t(out.channels));
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    AVCodecContext* dec = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(dec, par);
    avcodec_open2(dec, codec, nullptr);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    auto drain = [&] {
      while (avcodec_receive_frame(dec, frame) == 0) {
        for (int c = 0; c < out.channels; ++c)
          for (int i = 0; i < frame->nb_samples; ++i) {
            float v = 0;
            if (frame->format == AV_SAMPLE_FMT_FLT)
              v = reinterpret_cast<const float*>(frame->data[0])[i * out.channels + c];
            else if (frame->format == AV_SAMPLE_FMT_FLTP)
              v = reinterpret_cast<const float*>(frame->data[c])[i];
            else if (frame->format == AV_SAMPLE_FMT_S16)
              v = reinterpret_cast<const int16_t*>(frame->data[0])[i * out.channels + c] / 32768.f;
            out.samples[size_t(c)].push_back(v);
          }
      }
    };
    while (av_read_frame(fmt, pkt) >= 0) {
      if (pkt->stream_index == index && avcodec_send_packet(dec, pkt) == 0)
        drain();
      av_packet_unref(pkt);
    }
    avcodec_send_packet(dec, nullptr);
    drain();
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&dec);
  }
  avformat_close_input(&fmt);
  return out;
}

double amplitudeAt(const std::vector<float>& x, size_t first, size_t n, double hz, double rate)
{
  const double w = 2.0 * std::numbers::pi * hz / rate;
  double s1 = 0, s2 = 0;
  for (size_t i = first; i < first + n && i < x.size(); ++i) {
    const double s0 = x[i] + 2 * std::cos(w) * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double re = s1 - s2 * std::cos(w), im = s2 * std::sin(w);
  return 2.0 * std::sqrt(re * re + im * im) / double(n);
}

TEST(RecordedMovie, AudioTrackCarriesTheMappedTonesForTheLengthOfTheTake)
{
  setAudioChannelDefaultDevices("synthetic:0", "synthetic:1");
  auto dev = kvdev::AudioDeviceRegistry::instance().open("synthetic:0");
  ASSERT_TRUE(dev);
  ASSERT_EQ(dev->setRecordFormat(canonicalFloatFormat(48000, 4)), 0);
  auto grabber = SeqGrab::create();
  ASSERT_TRUE(grabber);
  grabber->setIdleFrequency(50);
  auto track = SGChan::create<SGAudio>(grabber.get());
  ASSERT_TRUE(track);
  const int32_t map[2] = {3, 1};
  ASSERT_EQ(track->setProperty(AUDR, fourcc("cmap"), 8, map), 0);
  const auto out = canonicalFloatFormat(48000, 2);
  ASSERT_EQ(track->setProperty(AUDO, fourcc("frmt"), 40, &out), 0);
  track->setUsage(seqGrabRecord);

  TempDir dir;
  const std::string path = dir.file("take.mov");
  ASSERT_EQ(grabber->setCapturePath(path, 0x201), 0);
  ASSERT_EQ(grabber->record(), 0);
  spinFor(1200);
  ASSERT_EQ(grabber->stop(), 0);
  track.reset();
  grabber.reset();
  setAudioChannelDefaultDevices("", "");

  const auto movie = readAudio(path);
  ASSERT_EQ(movie.streams, 1);
  EXPECT_EQ(movie.channels, 2);
  EXPECT_EQ(movie.rate, 48000);
  ASSERT_EQ(movie.samples.size(), 2u);
  const double seconds = double(movie.samples[0].size()) / 48000;
  EXPECT_NEAR(seconds, 1.2, 0.2);
  const double a = std::pow(10.0, -12.0 / 20.0);
  // Recorded channel 0 is device channel 3, channel 1 device channel 1.
  EXPECT_NEAR(amplitudeAt(movie.samples[0], 4800, 24000, kvdev::syntheticToneHz(3), 48000), a, 0.02);
  EXPECT_LT(amplitudeAt(movie.samples[0], 4800, 24000, kvdev::syntheticToneHz(1), 48000), 0.02);
  EXPECT_NEAR(amplitudeAt(movie.samples[1], 4800, 24000, kvdev::syntheticToneHz(1), 48000), a, 0.02);
}

} // namespace
