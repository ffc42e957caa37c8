// A video track on a real PipeWire camera node (the private server of
// scripts/test-servers/pipewire): frames reach the view, and when the camera goes away the
// view keeps its last image, the preview goes on, one line is logged, and the camera is
// picked up again when it comes back.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>

#include "TestSupport.h"
#include "CameraNode.h"
#include "VideoTrackFixture.h"

extern char** environ;

namespace {

// The track's camera: a moving ball, under a name of its own.
class CameraNode : public kvtest::TestCameraNode {
public:
  explicit CameraNode(const std::string& name)
      : TestCameraNode(name, Yuy2, "KestrovaTrackCamera", "ball")
  {
  }
};

bool deviceAlive(const std::string& uid)
{
  for (auto& d : kvdev::VideoDeviceRegistry::instance().devices())
    if (d.uid == uid)
      return d.alive && !d.formats.empty();
  return false;
}

using VideoDeviceGone = VideoTrackFixture;

TEST_F(VideoDeviceGone, ViewKeepsItsLastImageAndTheCameraIsPickedUpAgain)
{
  REQUIRE_PIPEWIRE();
  const std::string name = "kv-track-camera-" + std::to_string(getpid());
  const std::string uid = "pipewire:" + name;
  auto node = std::make_unique<CameraNode>(name);
  ASSERT_TRUE(kvtest::spinUntil([&] { return deviceAlive(uid); }, 15000));

  auto v = makeTrack(uid);
  ASSERT_TRUE(v);
  place(*v);
  ASSERT_EQ(sg->preview(), 0);
  ASSERT_TRUE(kvtest::spinUntil([&] { return v->frameCount() >= 5; }, 15000));
  ASSERT_TRUE(v->previewView()->image());
  EXPECT_EQ(v->previewView()->image()->qimage().size(), QSize(640, 480));

  testing::internal::CaptureStderr();
  node->kill();
  ASSERT_TRUE(
      kvtest::spinUntil([&] { return !SGVideoChannelDeviceAlive(v->chanComponent()); }, 15000));
  kvtest::spinFor(300);
  const CIImageRef last = v->previewView()->image();
  const uint32_t frames = v->frameCount();
  kvtest::spinFor(500);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(sg->isPreviewing()); // the run goes on
  EXPECT_EQ(v->previewView()->image(), last);
  EXPECT_EQ(v->frameCount(), frames);
  EXPECT_EQ(kvtest::countLines(err, "-[VideoChannel idle] ### Err -9410"), 1) << err;

  node = std::make_unique<CameraNode>(name);
  ASSERT_TRUE(kvtest::spinUntil([&] { return v->frameCount() > frames + 3; }, 20000));
  EXPECT_NE(v->previewView()->image(), last);
  node->kill();
  kvtest::spinFor(200);
  EXPECT_EQ(sg->stop(), 0);
}

} // namespace
