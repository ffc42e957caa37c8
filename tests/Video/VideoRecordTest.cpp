// A recording with a video track on the synthetic camera: the movie gets a video track of
// the camera's frames in the chosen compressor, and the preview keeps running meanwhile.
#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include "TestSupport.h"
#include "VideoTrackFixture.h"

namespace {

struct Probe {
  int videoStreams = 0;
  AVCodecID codec = AV_CODEC_ID_NONE;
  int width = 0, height = 0;
  int64_t packets = 0;
};

Probe probe(const std::string& path)
{
  Probe p;
  AVFormatContext* fmt = nullptr;
  if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0)
    return p;
  avformat_find_stream_info(fmt, nullptr);
  int index = -1;
  for (unsigned i = 0; i < fmt->nb_streams; ++i)
    if (fmt->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
      ++p.videoStreams;
      index = int(i);
      p.codec = fmt->streams[i]->codecpar->codec_id;
      p.width = fmt->streams[i]->codecpar->width;
      p.height = fmt->streams[i]->codecpar->height;
    }
  AVPacket* pkt = av_packet_alloc();
  while (av_read_frame(fmt, pkt) >= 0) {
    if (pkt->stream_index == index)
      ++p.packets;
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  avformat_close_input(&fmt);
  return p;
}

using VideoRecording = VideoTrackFixture;

TEST_F(VideoRecording, ATakeHoldsTheCamerasFramesAndThePreviewRunsOn)
{
  kvtest::TempDir dir;
  auto v = makeTrack();
  ASSERT_TRUE(v);
  place(*v);
  v->setUsage(7);
  const std::string path = dir.file("take.mov");
  ASSERT_EQ(sg->setCapturePath(path, seqGrabToDisk | seqGrabDontPreAllocateFileSize), 0);
  ASSERT_EQ(sg->record(), 0);
  kvtest::spinFor(1200);
  const uint32_t previewed = v->frameCount();
  ASSERT_EQ(sg->stop(), 0);
  EXPECT_GE(previewed, 20u);

  const Probe p = probe(path);
  EXPECT_EQ(p.videoStreams, 1);
  EXPECT_EQ(p.codec, AV_CODEC_ID_MJPEG); // raw camera, default compressor
  EXPECT_EQ(p.width, 640);
  EXPECT_EQ(p.height, 480);
  EXPECT_GE(p.packets, 20);
  EXPECT_LE(p.packets, 45);
}

} // namespace
