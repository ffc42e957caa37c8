// The video track: creation, source bounds and the "iSight" rule, offscreens, preview
// bounds, usage, summary, and what its destruction leaves behind.
#include <gtest/gtest.h>

#include <unistd.h>

#include "AppKit/NotificationCenter.h"
#include "CameraNode.h"
#include "TestSupport.h"
#include "VideoTrackFixture.h"

namespace {

using VideoTrack = VideoTrackFixture;

// A track made without a uid takes the default device, so the numbers here come from the synthetic
// camera. State is read on both sides, from the track and from the platform channel beneath it,
// because the two may differ: usage is 3 on the track but seqGrabRecord on the channel.
TEST_F(VideoTrack, StartsAsTheDesignSays)
{
  auto v = makeTrack();
  ASSERT_TRUE(v);
  ASSERT_EQ(sg->channels().size(), 1u);
  EXPECT_EQ(sg->channels()[0], v);
  EXPECT_EQ(v->usage(), 3);
  long platformUsage = 0;
  SGGetChannelUsage(v->chanComponent(), &platformUsage);
  EXPECT_EQ(platformUsage, seqGrabRecord);
  EXPECT_EQ(v->previewQuality(), 512u);
  EXPECT_EQ(v->fieldMode, 3u);
  EXPECT_EQ(v->desiredPreviewFrameRate(), 0.0f);
  EXPECT_EQ(v->previewBounds(), CGRect{});
  EXPECT_EQ(v->decompressionSession(), nullptr);
  EXPECT_EQ(v->channelType(), fourcc("vide"));
  EXPECT_TRUE(v->isVideoChannel());
  EXPECT_FALSE(v->isAudioChannel());
  // The synthetic camera's first size, for the offscreen, the channel and the view.
  EXPECT_EQ(v->srcVideoBounds(), CGRectMake(0, 0, 640, 480));
  ASSERT_NE(v->offscreen(), nullptr);
  // Rect is ordered top, left, bottom, right, so a 640 by 480 picture reads {0, 0, 480, 640},
  // height before width.
  EXPECT_EQ(GetPortBounds(v->offscreen()), (Rect{0, 0, 480, 640}));
  EXPECT_TRUE(PixelsLocked(GetGWorldPixMap(v->offscreen())));
  GWorldPtr given = nullptr;
  SGGetGWorld(v->chanComponent(), &given, nullptr);
  EXPECT_EQ(given, v->offscreen());
  EXPECT_EQ(v->outputBounds(), CGRectMake(0, 0, 640, 480));
  EXPECT_EQ(v->previewView()->size(), QSize(640, 480));
  // The view already has its size but belongs to no window until a test calls place().
  EXPECT_EQ(v->previewView()->hostWindow(), nullptr);
}

TEST_F(VideoTrack, UsageIsTheTracksOwnAndThePlatformChannelKeepsRecording)
{
  auto v = makeTrack();
  // 7 differs from the starting 3, so the check below cannot pass on the initial value.
  v->setUsage(7);
  EXPECT_EQ(v->usage(), 7);
  long platformUsage = 0;
  SGGetChannelUsage(v->chanComponent(), &platformUsage);
  EXPECT_EQ(platformUsage, seqGrabRecord);
}

// One camera and what its track must report; expected also gives the size of the offscreen and of
// the view.
struct SourceCase {
  const char* uid;
  CGRect expected;
  std::optional<std::string> selected;
};

TEST_F(VideoTrack, SourceBoundsFollowTheISightRule)
{
  // The first row is the only one cut down, from 1600x1200 to 640x480. Each of the next three
  // changes one thing and keeps its full size: the input's name, the inputs-as-devices flag, then
  // the camera's size. Without that flag the selected name is the camera's own, not the input's.
  const SourceCase cases[] = {
      {"recorded:isight", CGRectMake(0, 0, 640, 480), "iSight"},
      {"recorded:isight-long", CGRectMake(0, 0, 1600, 1200), "iSight Pro"},
      {"recorded:isight-noflag", CGRectMake(0, 0, 1600, 1200), "Built-in iSight"},
      {"recorded:isight-720", CGRectMake(0, 0, 1280, 720), "iSight"},
      {"synthetic:camera", CGRectMake(0, 0, 640, 480), "Colour Bars"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uid);
    auto v = makeTrack(c.uid);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->srcVideoBounds(), c.expected);
    EXPECT_EQ(v->selectedDevice(), c.selected);
    ASSERT_NE(v->offscreen(), nullptr);
    const Rect port = GetPortBounds(v->offscreen());
    EXPECT_EQ(port.right, int16_t(c.expected.size.width));
    EXPECT_EQ(port.bottom, int16_t(c.expected.size.height));
    EXPECT_EQ(v->previewView()->size(),
              QSize(int(c.expected.size.width), int(c.expected.size.height)));
    // Taken out on every turn, so that the next case starts on a grabber without the previous
    // camera's channel.
    sg->removeChannel(v.get());
  }
}

// The summary names the selected input of a camera that shows its inputs as devices, and
// any other camera by its own name.
TEST_F(VideoTrack, SummaryNamesTheSelectedInputOrTheCamera)
{
  auto v = makeTrack();
  char addr[32];
  // The summary begins with the track's address, which changes from run to run, so the expected
  // prefix is built from the pointer itself.
  std::snprintf(addr, sizeof addr, "[%p]", static_cast<const void*>(v.get()));
  EXPECT_EQ(v->summaryString(), std::string(addr) + " SGVideo: Colour Bars");
  // The input is switched on the platform channel, behind the track's back: a name remembered from
  // creation would still read Colour Bars.
  ASSERT_EQ(SGSetChannelDeviceInput(v->chanComponent(), 1), 0);
  EXPECT_EQ(v->summaryString(), std::string(addr) + " SGVideo: Moving Grid");
  auto plain = makeTrack("recorded:isight-noflag");
  char plainAddr[32];
  std::snprintf(plainAddr, sizeof plainAddr, "[%p]", static_cast<const void*>(plain.get()));
  EXPECT_EQ(plain->summaryString(), std::string(plainAddr) + " SGVideo: Built-in iSight");
}

// A PipeWire camera (one input, not shown as a device) by its name, also while it is gone.
TEST_F(VideoTrack, SummaryNamesAPipeWireCameraAlsoWhenGone)
{
  REQUIRE_PIPEWIRE();
  // The process id keeps test programs running at the same time from meeting each other's node.
  const std::string name = "kv-summary-camera-" + std::to_string(getpid());
  const std::string uid = "pipewire:" + name;
  auto node =
      std::make_unique<kvtest::TestCameraNode>(name, kvtest::TestCameraNode::Yuy2, "SummaryCamera");
  // A camera missing from the list gives false for either argument. listed(false) therefore waits
  // for an entry that is still there, with its formats, but no longer alive.
  auto listed = [&](bool alive) {
    for (const auto& d : kvdev::VideoDeviceRegistry::instance().devices())
      if (d.uid == uid)
        return d.alive == alive && !d.formats.empty();
    return false;
  };
  ASSERT_TRUE(kvtest::spinUntil([&] { return listed(true); }, 15000));
  auto v = makeTrack(uid);
  ASSERT_TRUE(v);
  char addr[32];
  std::snprintf(addr, sizeof addr, "[%p]", static_cast<const void*>(v.get()));
  EXPECT_EQ(v->summaryString(), std::string(addr) + " SGVideo: SummaryCamera");
  node->kill();
  ASSERT_TRUE(kvtest::spinUntil([&] { return listed(false); }, 10000));
  EXPECT_EQ(v->summaryString(), std::string(addr) + " SGVideo: SummaryCamera (gone)");
  sg->removeChannel(v.get());
}

TEST_F(VideoTrack, UnreadableSourceGivesATrackWithoutOffscreen)
{
  kvfault::arm("SGGetSrcVideoBounds", paramErr);
  kvfault::arm("SGSetGWorld", paramErr); // would be consumed if it were called
  auto v = makeTrack();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->offscreen(), nullptr);
  EXPECT_EQ(v->previewView()->size(), QSize(0, 0));
  GWorldPtr given = nullptr;
  SGGetGWorld(v->chanComponent(), &given, nullptr);
  EXPECT_EQ(given, nullptr);
  // The fault armed above serves as a probe: finding it still waiting shows that no offscreen was
  // handed to the channel.
  EXPECT_TRUE(kvfault::take("SGSetGWorld")) << "SGSetGWorld was called";
}

TEST_F(VideoTrack, FailedChannelCreationGivesNoTrack)
{
  // The fault has to meet the track's own SGNewChannel call, hence makeTrack() without a uid. With
  // one, the fixture creates the channel itself and its own expectation would fail first.
  kvfault::arm("SGNewChannel", noDeviceForChannel);
  testing::internal::CaptureStderr();
  auto v = makeTrack();
  // Capturing ends before the first check, so that a failure message is not swallowed with the
  // captured text.
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(v);
  EXPECT_TRUE(sg->channels().empty());
  EXPECT_NE(err.find("-[SGVideo initWithSeqGrab:] ### Err -9400"), std::string::npos) << err;
}

TEST_F(VideoTrack, OutputBoundsMakeAnOffscreenAtTheOriginOfTheirSize)
{
  auto v = makeTrack();
  v->setOutputBounds(CGRectMake(10, 10, 320, 240));
  ASSERT_NE(v->offscreen(), nullptr);
  EXPECT_EQ(GetPortBounds(v->offscreen()), (Rect{0, 0, 240, 320}));
  EXPECT_EQ(v->outputBounds(), CGRectMake(0, 0, 320, 240));
  // A width of zero drops the track's offscreen, yet outputBounds() still answers with the 320 by
  // 240 set before.
  v->setOutputBounds(CGRectMake(0, 0, 0, 240));
  EXPECT_EQ(v->offscreen(), nullptr);
  EXPECT_EQ(v->outputBounds(), CGRectMake(0, 0, 320, 240)); // no platform call was made
}

TEST_F(VideoTrack, PreviewBoundsAnnounceOnlyASizeChange)
{
  auto v = makeTrack();
  int posted = 0;
  auto& center = appkit::NotificationCenter::defaultCenter();
  appkit::ObserverToken token(center,
                              center.addObserver(SGVideoPreviewViewBoundsChangedNotification,
                                                 v.get(),
                                                 [&](const appkit::Notification&) { ++posted; }));
  // The bounds start out empty, so the first call is a change of size and posts; the second
  // repeats it and does not.
  v->setPreviewBounds(CGRectMake(0, 0, 640, 480));
  v->setPreviewBounds(CGRectMake(0, 0, 640, 480));
  EXPECT_EQ(posted, 1);
  v->setPreviewBounds(CGRectMake(5, 5, 640, 480));
  EXPECT_EQ(posted, 1);
  EXPECT_EQ(v->previewBounds(), CGRectMake(0, 0, 640, 480)); // origin alone is not stored
  v->setPreviewBounds(CGRectMake(0, 0, 1280, 720));
  EXPECT_EQ(posted, 2);
}

TEST_F(VideoTrack, DestroyingATrackTakesItsViewOutOfTheWindow)
{
  auto v = makeTrack();
  place(*v);
  ASSERT_EQ(window->findChildren<SampleCIView*>().size(), 1);
  // The grabber's list and v both hold the track, so both must let go before it is destroyed. The
  // window lives on, which leaves the track's end as the only thing that can remove the view.
  sg->removeChannel(v.get());
  v.reset();
  EXPECT_TRUE(window->findChildren<SampleCIView*>().isEmpty());
}

TEST_F(VideoTrack, AWindowTornDownFirstLeavesTheTrackSafe)
{
  auto v = makeTrack();
  place(*v);
  // The view is a child of the window, so Qt deletes it here while the track lives on. The track
  // must then report no view and still accept a frame, returning 0.
  window.reset();
  EXPECT_EQ(v->previewView(), nullptr);
  auto frame = kvtest::patternFrame2vuy(640, 480, 0);
  EXPECT_EQ(v->decompressData(frame.data(), int32_t(frame.size()), 0), 0);
}

} // namespace
