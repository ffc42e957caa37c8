// The record channels box: geometry for 2, 8 and 16 channels, a switch between device
// sizes, the channel map's effect on the strips, scrolling, and the grey container.
#include <QImage>
#include <QScrollArea>
#include <QScrollBar>

#include "NSOpaqueGrayRulerView.h"
#include "StripsFixture.h"

using namespace kvtest;

namespace {

class StripsBoxTest : public PanelFixture {
protected:
  int containerHeight() { return panel->layout()->recDeviceChannelsContainerView->height(); }
  // Gives the strip's origin measured up from the container's bottom edge, unlike QWidget::y(),
  // which counts down from the top.
  int yOf(size_t k)
  {
    return panel->layout()
        ->recDeviceChannelsContainerView->frameOrigin(strip(k).deviceChannelStripView())
        .y();
  }
  // Counts the strip widgets actually parented to the container, direct children only. This can
  // differ from the panel's own list while removed widgets wait for deletion.
  int stripsInContainer()
  {
    return int(panel->layout()
                   ->recDeviceChannelsContainerView
                   ->findChildren<QWidget*>("DeviceChannelStrip", Qt::FindDirectChildrenOnly)
                   .size());
  }
};

TEST_F(StripsBoxTest, GeometryFollowsTheChannelCount)
{
  struct Case {
    uint32_t channels;
    int height;
    std::vector<std::pair<size_t, int>> origins; // strip, y-up origin
  };
  // Strips lie 25 apart with channel 0 on top. The height is 25 * channels + 4 but at least 204:
  // 16 channels give 404 and 2 stay at 204. Strip k starts at height - 29 - 25 * k, so strip 7 of
  // 16 is at 404 - 29 - 175 = 200.
  const Case cases[] = {
      {2, 204, {{0, 175}, {1, 150}}},
      {8, 204, {{0, 175}, {7, 0}}},
      {16, 404, {{0, 375}, {7, 200}, {15, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.channels);
    // The panel goes before the track because it was built on a pointer to that track.
    panel.reset();
    track.reset();
    open(c.channels);
    panel->layout()->show();
    QCoreApplication::processEvents();
    EXPECT_EQ(containerHeight(), c.height);
    for (auto [k, y] : c.origins) {
      EXPECT_EQ(yOf(k), y) << "strip " << k;
      EXPECT_EQ(strip(k).deviceChannelStripView()->x(), 0);
    }
    EXPECT_EQ(stripsInContainer(), int(c.channels));
    // The top of the container shows: channel 0 is in view, and so is channel 7.
    auto* scroll = panel->layout()->recDeviceChannelsScrollView;
    EXPECT_EQ(scroll->verticalScrollBar()->value(), 0);
    // The visible part is 204 high, so 16 channels can scroll by 200 and the smaller counts not at
    // all.
    EXPECT_EQ(scroll->verticalScrollBar()->maximum(), c.height - 204);
    const int top = scroll->verticalScrollBar()->value();
    const int last = int(std::min<uint32_t>(c.channels, 8)) - 1;
    // These two checks use Qt's downward coordinates, the same direction as the scroll bar's
    // value.
    EXPECT_GE(strip(size_t(last)).deviceChannelStripView()->y(), top);
    EXPECT_LE(strip(size_t(last)).deviceChannelStripView()->geometry().bottom(), top + 204);
  }
}

TEST_F(StripsBoxTest, SixteenToTwoShrinksTheBoxAndKeepsTwoStrips)
{
  open(16);
  panel->layout()->show();
  QCoreApplication::processEvents();
  // Scrolls away from the top first, so that the final position of 0 shows the shrinking box
  // brought the view back.
  panel->layout()->recDeviceChannelsScrollView->verticalScrollBar()->setValue(120);
  ASSERT_EQ(panel->layout()->recDeviceChannelsScrollView->verticalScrollBar()->value(), 120);
  ASSERT_EQ(dev->setRecordFormat(canonicalFloatFormat(48000, 2)), 0);
  auto two = canonicalFloatFormat(48000, 2);
  ASSERT_EQ(track->setProperty(AUDR, fourcc("frmt"), sizeof two, &two), 0);
  panel->updateRecordDeviceChannelsBox(nullptr);
  EXPECT_EQ(panel->recDeviceChannelStrips().size(), 2u);
  EXPECT_EQ(containerHeight(), 204);
  // Widgets released with deleteLater remain children until their deferred delete event is
  // delivered. No event loop runs here, so the events are sent by hand before counting.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(stripsInContainer(), 2);
  EXPECT_EQ(yOf(0), 175);
  EXPECT_EQ(panel->layout()->recDeviceChannelsScrollView->verticalScrollBar()->value(), 0);
}

TEST_F(StripsBoxTest, TheMapDisablesMissingChannelsAndTheCountFollows)
{
  ASSERT_EQ(dev->setRecordFormat(canonicalFloatFormat(48000, 4)), 0);
  track = SGChan::create<SGAudio>(grabber.get());
  ASSERT_TRUE(track);
  // The map is set before the panel exists, so the strips have to take their state from the
  // channel and not from clicks.
  setMap({0, 1});
  panel = SGAudioSettings::initWithSGChan(track.get());
  panel->updateRecordDeviceChannelsBox(nullptr);
  ASSERT_EQ(panel->recDeviceChannelStrips().size(), 4u);
  EXPECT_TRUE(strip(0).isEnabled());
  EXPECT_TRUE(strip(1).isEnabled());
  EXPECT_FALSE(strip(2).isEnabled());
  EXPECT_FALSE(strip(3).isEnabled());
  EXPECT_EQ(panel->enabledChannelsCount(), 2u);
}

TEST_F(StripsBoxTest, SameCountKeepsTheStripsAndRefreshesThem)
{
  open(4);
  useSoftwareGains(); // gains indexed by map position
  // Keeps the address to tell a reused strip from a new one that merely looks the same.
  const DeviceChannelStrip* first = &strip(0);
  setMap({1, 3});
  panel->updateRecordDeviceChannelsBox(nullptr);
  EXPECT_EQ(&strip(0), first);
  // Refreshed: strip 3 finds its new map position.
  EXPECT_EQ(strip(3).channelNumber(), 1u);
  // A failed format read changes nothing and says so.
  kvfault::arm("QTGetComponentProperty", paramErr, AUDR, fourcc("frmt"));
  StderrCapture err;
  panel->updateRecordDeviceChannelsBox(nullptr);
  EXPECT_NE(err.take().find(":-[SGAudioSettings updateRecordDeviceChannelsBox:] ### Err -50"),
            std::string::npos);
  ASSERT_FALSE(appkit::alertHistory().empty());
  EXPECT_EQ(appkit::alertHistory().back().title, "kestrova");
  EXPECT_EQ(appkit::alertHistory().back().message, "Trouble creating channel UI (Error -50)");
  EXPECT_EQ(&strip(0), first);
}

TEST_F(StripsBoxTest, ScrollingRefreshesEveryStrip)
{
  open(16);
  // The map is written straight to the channel with a size of 4 bytes, one entry. Device channel
  // 15 thereby moves to position 0.
  useSoftwareGains(); // gains indexed by map position
  // A map change the strips have not seen yet: only a refresh finds the new positions.
  ASSERT_EQ(panel->setSGAudioProperty(AUDR, fourcc("cmap"), 4, std::vector<int32_t>{15}.data()), 0);
  panel->layout()->show();
  QCoreApplication::processEvents();
  // At 100 the view ends at 304 of 404, so strip 15 at the bottom is still out of sight. It must
  // be refreshed all the same.
  panel->layout()->recDeviceChannelsScrollView->verticalScrollBar()->setValue(100);
  EXPECT_EQ(strip(15).channelNumber(), 0u);
  EXPECT_TRUE(strip(15).isMetering());
}

TEST_F(StripsBoxTest, TheContainerIsOpaqueUnflippedGrey)
{
  NSOpaqueGrayRulerView view;
  view.resize(40, 30);
  EXPECT_FALSE(view.isFlipped());
  EXPECT_TRUE(view.isOpaque());
  QImage image(40, 30, QImage::Format_ARGB32);
  // Starts from red so that any pixel the view fails to paint stands out at the corners or the
  // middle.
  image.fill(Qt::red);
  view.render(&image);
  const QColor expect = NSOpaqueGrayRulerView::fillColor();
  for (QPoint p : {QPoint(0, 0), QPoint(39, 29), QPoint(20, 15)})
    EXPECT_EQ(image.pixelColor(p).rgb(), expect.rgb()) << p.x() << "," << p.y();
  EXPECT_EQ(qRed(expect.rgb()), 224);
  // Children are placed from the bottom edge up.
  QWidget child(&view);
  child.resize(10, 5);
  view.setFrameOrigin(&child, QPoint(3, 0));
  // The view is 30 high and the child 5, so a bottom edge at 0 puts its top at 30 - 5 - 0 = 25.
  // Reading the origin back must undo this exactly.
  EXPECT_EQ(child.y(), 25);
  EXPECT_EQ(view.frameOrigin(&child), QPoint(3, 0));
}

} // namespace
