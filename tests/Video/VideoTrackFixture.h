#pragma once
// A grabber with video tracks on the synthetic camera or on a recorded camera, and a window
// to place their preview views in.
#include <QWidget>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Base/FaultSwitch.h"
#include "Codecs/DecompressionSession.h"
#include "SGVideo.h"
#include "SampleCIView.h"
#include "SeqGrab.h"
#include "VideoTestSupport.h"

class VideoTrackFixture : public ::testing::Test {
protected:
  void SetUp() override
  {
    kvfault::clear();
    kvtest::addRecordedCameras();
    sg = SeqGrab::create();
    ASSERT_TRUE(sg);
    window = std::make_unique<QWidget>();
    window->resize(800, 600);
  }
  void TearDown() override
  {
    kvfault::clear();
    sg.reset();
    window.reset();
  }

  // A track on the registry's device `uid` (empty: the default, the synthetic camera).
  std::shared_ptr<SGVideo> makeTrack(const std::string& uid = {})
  {
    if (uid.empty())
      return SGChan::create<SGVideo>(sg.get());
    SGChannel c = nullptr;
    EXPECT_EQ(SGNewChannel(sg->seqGrabComponent(), VideoMediaType, &c), 0);
    EXPECT_EQ(SGSetChannelDeviceByUID(c, uid), 0);
    return SGChan::create<SGVideo>(sg.get(), c);
  }

  void place(SGVideo& track)
  {
    track.previewView()->setParent(window.get());
    track.previewView()->show();
  }

  std::unique_ptr<SeqGrab> sg;
  std::unique_ptr<QWidget> window;
};
