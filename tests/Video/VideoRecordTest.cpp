// A recording with a video track on the synthetic camera: the movie gets a video track of
// the camera's frames in the chosen compressor, and the preview keeps running meanwhile.
#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <set>
#include <vector>

#include "Media/MovieSink.h"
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

// A captured frame is copied once, out of the device, into a pooled buffer: the data
// callback reads that buffer and the writer is handed the same one by reference, and the
// buffers come round again once the writer lets go.
struct HandedOver {
  std::vector<const uint8_t*> toWriter;
  std::vector<size_t> sizes;
};

class ReferenceSink : public MovieSink {
public:
  explicit ReferenceSink(std::shared_ptr<HandedOver> h) : mH(std::move(h)) {}
  int addVideoTrack(const VideoTrackFormat&) override { return 0; }
  int addAudioTrack(const AudioTrackFormat&) override { return -1; }
  OSStatus writeVideo(int, FrameBufferRef frame, int64_t) override
  {
    mH->toWriter.push_back(frame->bytes.data());
    mH->sizes.push_back(frame->bytes.size());
    // Held a little while, as a writer's queue does.
    mHeld.push_back(std::move(frame));
    if (mHeld.size() > 3)
      mHeld.erase(mHeld.begin());
    return 0;
  }
  OSStatus writeAudio(int, const float*, uint32_t, int64_t) override { return 0; }
  OSStatus finish() override { return 0; }
  OSStatus status() const override { return 0; }

private:
  std::shared_ptr<HandedOver> mH;
  std::vector<FrameBufferRef> mHeld;
};

std::vector<const uint8_t*>& seenByCallback()
{
  static std::vector<const uint8_t*> seen;
  return seen;
}

OSErr recordPointer(SGChannel, const uint8_t* p, long, long*, long, TimeValue, short, long)
{
  seenByCallback().push_back(p);
  return 0;
}

TEST_F(VideoRecording, TheWriterIsHandedTheCapturedBufferByReference)
{
  const MovieSinkFactory writer = movieSinkFactory();
  auto handed = std::make_shared<HandedOver>();
  setMovieSinkFactory([handed](const std::string&, long, OSStatus*) {
    return std::make_unique<ReferenceSink>(handed);
  });
  seenByCallback().clear();
  kvtest::TempDir dir;
  auto v = makeTrack();
  ASSERT_TRUE(v);
  place(*v);
  v->setUsage(7);
  ASSERT_EQ(SGSetDataProc(sg->seqGrabComponent(), &recordPointer, 0), 0);
  ASSERT_EQ(sg->setCapturePath(dir.file("take.mov"), seqGrabToDisk | seqGrabDontPreAllocateFileSize), 0);
  ASSERT_EQ(sg->record(), 0);
  EXPECT_TRUE(kvtest::spinUntil([&] { return handed->toWriter.size() >= 20; }, 10000));
  ASSERT_EQ(sg->stop(), 0);
  setMovieSinkFactory(writer);

  ASSERT_GE(handed->toWriter.size(), 20u);
  ASSERT_EQ(seenByCallback().size(), handed->toWriter.size());
  EXPECT_EQ(seenByCallback(), handed->toWriter); // the same bytes, frame by frame
  for (size_t n : handed->sizes)
    EXPECT_EQ(n, size_t(640) * 480 * 2);
  std::set<const uint8_t*> distinct(handed->toWriter.begin(), handed->toWriter.end());
  EXPECT_LT(distinct.size(), handed->toWriter.size() / 2) << "buffers are not reused";
}

} // namespace
