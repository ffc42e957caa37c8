// A recording with a video track on the synthetic camera: the movie gets a video track of
// the camera's frames in the chosen compressor, and the preview keeps running meanwhile.
#include <gtest/gtest.h>

#include "MovieProbe.h"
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

} // namespace
