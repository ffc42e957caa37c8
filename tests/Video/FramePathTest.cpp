// The per-frame path of a video track: the gate, the frame-rate limit and its snapping, the
// reset when time goes back, the session's colour information, the data callback, and bad
// frames that leave the last image on the view.
#include <gtest/gtest.h>

#include <sstream>

#include "TestSupport.h"
#include "AppKit/NotificationCenter.h"
#include "VideoTrackFixture.h"

namespace {

class FramePath : public VideoTrackFixture {
protected:
  void SetUp() override
  {
    VideoTrackFixture::SetUp();
    track = makeTrack();
    ASSERT_TRUE(track);
    place(*track);
    frame = kvtest::patternFrame2vuy(640, 480, 0);
  }
  void TearDown() override
  {
    track.reset(); // tracks go before their grabber
    VideoTrackFixture::TearDown();
  }
  OSErr chunk(int32_t t) { return track->decompressData(frame.data(), int32_t(frame.size()), t); }

  std::shared_ptr<SGVideo> track;
  std::vector<uint8_t> frame;
};

struct RateCase {
  const char* what;
  float rate;
  std::vector<int32_t> times;
  // Display time of each chunk, or -1 when it is dropped.
  std::vector<int32_t> display;
  // Frame number after each chunk.
  std::vector<uint32_t> frames;
};

TEST_F(FramePath, FrameRateLimitSnapsAndDrops)
{
  const RateCase cases[] = {
      {"no limit", 0, {0, 20, 40, 60, 80}, {0, 20, 40, 60, 80}, {1, 2, 3, 4, 5}},
      {"15 per second", 15, {0, 20, 40, 60, 80, 100}, {0, 40, -1, 80, -1, 120}, {1, 2, 2, 3, 3, 4}},
      // 20 snaps ahead to 40; 30 then lies behind that display time but is no new run.
      {"the limit waits for a display time above 0", 15, {0, 10, 20, 30}, {0, 0, 40, -1},
       {1, 2, 3, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sg->removeChannel(track.get());
    track = makeTrack();
    place(*track);
    track->setDesiredPreviewFrameRate(c.rate);
    for (size_t i = 0; i < c.times.size(); ++i) {
      SCOPED_TRACE(c.times[i]);
      const int32_t before = track->lastTime();
      EXPECT_EQ(chunk(c.times[i]), 0);
      EXPECT_EQ(track->timeScale(), 600);
      if (c.display[i] < 0) {
        EXPECT_EQ(track->lastTime(), before);
      } else {
        EXPECT_EQ(track->lastTime(), c.display[i]);
      }
      EXPECT_EQ(track->frameCount(), c.frames[i]);
    }
    EXPECT_EQ(track->minPreviewFrameDuration(), c.rate != 0 ? 40 : 0);
  }
}

TEST_F(FramePath, TimeGoingBackResetsTheCountersAndTheSession)
{
  int posted = 0;
  auto& center = appkit::NotificationCenter::defaultCenter();
  appkit::ObserverToken token(center,
                              center.addObserver(SGVideoPreviewViewBoundsChangedNotification,
                                                 track.get(),
                                                 [&](const appkit::Notification&) { ++posted; }));
  for (int32_t t : {0, 20, 40, 60})
    ASSERT_EQ(chunk(t), 0);
  EXPECT_EQ(posted, 1);
  EXPECT_EQ(track->previewBounds(), CGRectMake(0, 0, 640, 480));
  EXPECT_EQ(ICMDecompressionSessionGetInfo(track->decompressionSession()).accuracy, 512u);
  EXPECT_EQ(ICMDecompressionSessionGetInfo(track->decompressionSession()).framesDecoded, 4u);

  // A new run begins at 0 with the quality set meanwhile.
  track->setPreviewQuality(256);
  track->fieldMode = kICMFieldMode_TopFieldOnly;
  ASSERT_EQ(chunk(0), 0);
  EXPECT_EQ(track->frameCount(), 1u);
  EXPECT_EQ(track->lastTime(), 0);
  EXPECT_EQ(posted, 2);
  const auto info = ICMDecompressionSessionGetInfo(track->decompressionSession());
  EXPECT_EQ(info.accuracy, 256u);
  EXPECT_EQ(info.fieldMode, kICMFieldMode_TopFieldOnly);
  EXPECT_EQ(info.framesDecoded, 1u);
}

TEST_F(FramePath, AViewInNoWindowStopsEverything)
{
  ASSERT_EQ(chunk(0), 0);
  ASSERT_EQ(chunk(20), 0);
  track->previewView()->removeFromSuperview();
  EXPECT_EQ(chunk(40), 0);
  EXPECT_EQ(track->lastTime(), 20);
  EXPECT_EQ(track->frameCount(), 2u);
  // Nothing at all before the first session either.
  auto fresh = makeTrack();
  EXPECT_EQ(fresh->decompressData(frame.data(), int32_t(frame.size()), 0), 0);
  EXPECT_EQ(fresh->decompressionSession(), nullptr);
  EXPECT_EQ(fresh->timeScale(), 0);
}

TEST_F(FramePath, DecodedFramesReachTheView)
{
  ASSERT_EQ(chunk(0), 0);
  SampleCIView* view = track->previewView();
  ASSERT_TRUE(view->image());
  EXPECT_EQ(view->image()->qimage().size(), QSize(640, 480));
  EXPECT_EQ(view->cleanRect(), CGRectMake(0, 0, 640, 480));
  EXPECT_EQ(view->displaySize(), (CGSize{640, 480}));
  EXPECT_EQ(view->pendingDirty(), view->rect());
  const CIImageRef first = view->image();
  ASSERT_EQ(chunk(20), 0);
  EXPECT_NE(view->image(), first);
}

struct ColourCase {
  const char* uid;
  uint16_t primaries, transfer, matrix;
};

TEST_F(FramePath, Only2vuyWithoutColourInformationGetsTheDefault)
{
  const ColourCase cases[] = {
      {"synthetic:camera", 6, 1, 6},        // 2vuy, the source states nothing
      {"recorded:isight-720", 1, 1, 1},     // 2vuy whose description carries its own
      {"recorded:mjpeg", 0, 0, 0},          // not 2vuy: nothing is added
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uid);
    auto v = makeTrack(c.uid);
    place(*v);
    const auto info0 = v->srcVideoBounds();
    std::vector<uint8_t> bytes;
    if (std::string(c.uid) == "recorded:mjpeg") {
      kvtest::MJPEGEncoder enc(1280, 720);
      bytes = enc.encode(kvtest::patternFrame2vuy(1280, 720, 0));
    } else {
      bytes = kvtest::patternFrame2vuy(int(info0.size.width), int(info0.size.height), 0);
    }
    ASSERT_EQ(v->decompressData(bytes.data(), int32_t(bytes.size()), 0), 0);
    ASSERT_NE(v->decompressionSession(), nullptr);
    const auto nclc = ICMDecompressionSessionGetInfo(v->decompressionSession()).nclc;
    EXPECT_EQ(nclc.primaries, c.primaries);
    EXPECT_EQ(nclc.transferFunction, c.transfer);
    EXPECT_EQ(nclc.matrix, c.matrix);
    sg->removeChannel(v.get());
  }
}

TEST_F(FramePath, FailuresBeforeDecodingAreLoggedReturnedAndRetried)
{
  struct Case {
    const char* op;
    OSStatus status;
  } cases[] = {{"SGGetChannelTimeScale", paramErr},
               {"SGGetChannelSampleDescription", noDeviceForChannel},
               {"ICMDecompressionSessionCreate", codecErr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    sg->removeChannel(track.get());
    track = makeTrack();
    place(*track);
    kvfault::arm(c.op, c.status);
    testing::internal::CaptureStderr();
    EXPECT_EQ(chunk(0), c.status);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("-[SGVideo decompressData:length:time:] ### Err " + std::to_string(c.status)),
              std::string::npos)
        << err;
    EXPECT_EQ(track->decompressionSession(), nullptr);
    EXPECT_EQ(chunk(20), 0); // the next chunk tries again
    EXPECT_NE(track->decompressionSession(), nullptr);
  }
}

TEST_F(FramePath, TheDataCallbackPassesOnlyVideoTracks)
{
  // A channel with no track behind its reference is passed through untouched.
  SGChannel bare = nullptr;
  ASSERT_EQ(SGNewChannel(sg->seqGrabComponent(), VideoMediaType, &bare), 0);
  EXPECT_EQ(SGVideo::grabDataProc(bare, frame.data(), long(frame.size()), nullptr, 0, 0, 0, 0), 0);
  // A reference that is not a live track (another kind of channel keeps its own there).
  int notATrack = 0;
  SGSetChannelRefCon(bare, long(reinterpret_cast<intptr_t>(&notATrack)));
  EXPECT_EQ(SGVideo::grabDataProc(bare, frame.data(), long(frame.size()), nullptr, 0, 0, 0, 0), 0);
  EXPECT_EQ(track->frameCount(), 0u);
  // The track's own channel reaches it.
  EXPECT_EQ(SGVideo::grabDataProc(track->chanComponent(), frame.data(), long(frame.size()),
                                  nullptr, 0, 20, 0, 0),
            0);
  EXPECT_EQ(track->frameCount(), 1u);
  EXPECT_EQ(track->lastTime(), 20);
  SGDisposeChannel(sg->seqGrabComponent(), bare);
}

TEST_F(FramePath, BadFramesLeaveTheLastImageWithOneLogLine)
{
  auto v = makeTrack("recorded:mjpeg");
  place(*v);
  kvtest::MJPEGEncoder enc(1280, 720);
  const auto good = enc.encode(kvtest::patternFrame2vuy(1280, 720, 0));
  ASSERT_EQ(v->decompressData(good.data(), int32_t(good.size()), 0), 0);
  const CIImageRef shown = v->previewView()->image();
  ASSERT_TRUE(shown);

  const std::vector<uint8_t> truncated(good.begin(), good.begin() + long(good.size() / 3));
  kvtest::MJPEGEncoder small(640, 480);
  const auto wrongSize = small.encode(kvtest::patternFrame2vuy(640, 480, 0));
  testing::internal::CaptureStderr();
  int32_t t = 0;
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(v->decompressData(truncated.data(), int32_t(truncated.size()), t += 20), codecBadDataErr);
    EXPECT_EQ(v->decompressData(wrongSize.data(), int32_t(wrongSize.size()), t += 20), codecBadDataErr);
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(v->previewView()->image(), shown);
  EXPECT_EQ(kvtest::countLines(err, "bad data"), 1) << err;
  EXPECT_EQ(kvtest::countLines(err, "wrong size"), 1) << err;
  EXPECT_EQ(v->lastTime(), t); // time moves on regardless
  ASSERT_EQ(v->decompressData(good.data(), int32_t(good.size()), t += 20), 0);
  EXPECT_NE(v->previewView()->image(), shown);
}

} // namespace
