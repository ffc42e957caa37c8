// A recording with a video track on the synthetic camera: the movie gets a video track of
// the camera's frames in the chosen compressor, and the preview keeps running meanwhile.
#include <gtest/gtest.h>

#include "MovieProbe.h"
extern "C" {
#include <libavformat/avformat.h>
}

#include <mutex>
#include <set>
#include <vector>

#include "Media/MovieSink.h"
#include "TestSupport.h"
#include "VideoTrackFixture.h"

namespace {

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

  const auto m = kvtest::probeMovie(path, false);
  ASSERT_EQ(m.count(AVMEDIA_TYPE_VIDEO), 1);
  const auto* p = m.video();
  EXPECT_EQ(p->codec, AV_CODEC_ID_MJPEG); // raw camera, default compressor
  EXPECT_EQ(p->width, 640);
  EXPECT_EQ(p->height, 480);
  EXPECT_GE(p->packets, 20);
  EXPECT_LE(p->packets, 45);
}

// A captured frame is copied once, out of the device, into a pooled buffer: the data
// callback reads that buffer and the writer is handed the same one by reference (from the
// camera's thread), and the buffers come round again once the writer lets go.
struct HandedOver {
  std::mutex lock;
  std::vector<const uint8_t*> toWriter;
  std::vector<size_t> sizes;
  size_t count()
  {
    std::lock_guard g(lock);
    return toWriter.size();
  }
};

class ReferenceSink : public MovieSink {
public:
  explicit ReferenceSink(std::shared_ptr<HandedOver> h) : mH(std::move(h)) {}
  int addVideoTrack(const VideoTrackFormat&) override { return 0; }
  int addAudioTrack(const AudioTrackFormat&) override { return -1; }
  OSStatus writeVideo(int, FrameBufferRef frame, int64_t) override
  {
    std::lock_guard g(mH->lock);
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
  setMovieSinkFactory([handed](std::unique_ptr<CaptureFile>, long, OSStatus*) {
    return std::make_unique<ReferenceSink>(handed);
  });
  seenByCallback().clear();
  kvtest::TempDir dir;
  auto v = makeTrack();
  ASSERT_TRUE(v);
  place(*v);
  v->setUsage(7);
  ASSERT_EQ(SGSetDataProc(sg->seqGrabComponent(), &recordPointer, 0), 0);
  ASSERT_EQ(sg->setCapturePath(dir.file("take.mov"),
                               seqGrabToDisk | seqGrabDontPreAllocateFileSize),
            0);
  ASSERT_EQ(sg->record(), 0);
  EXPECT_TRUE(kvtest::spinUntil([&] { return seenByCallback().size() >= 20; }, 10000));
  ASSERT_EQ(sg->stop(), 0);
  setMovieSinkFactory(writer);

  ASSERT_GE(seenByCallback().size(), 20u);
  ASSERT_GE(handed->toWriter.size(), seenByCallback().size());
  // The same bytes, frame by frame: what the preview was given, the writer was handed, in
  // the same order (a busy window may miss frames; the writer none).
  size_t w = 0;
  for (size_t i = 0; i < seenByCallback().size(); ++i, ++w) {
    while (w < handed->toWriter.size() && handed->toWriter[w] != seenByCallback()[i])
      ++w;
    ASSERT_LT(w, handed->toWriter.size())
        << "the preview's frame " << i << " never reached the writer";
  }
  for (size_t n : handed->sizes)
    EXPECT_EQ(n, size_t(640) * 480 * 2);
  std::set<const uint8_t*> distinct(handed->toWriter.begin(), handed->toWriter.end());
  EXPECT_LT(distinct.size(), handed->toWriter.size() / 2) << "buffers are not reused";
}

} // namespace
