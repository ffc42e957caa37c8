// The controller's Add Audio action on the synthetic interface.
#include <QImage>
#include <QPixmap>
#include <QPushButton>
#include <QTableWidget>

#include <cstdlib>

#include "AppKit/Alerts.h"
#include "AudioFixture.h"
#include "KVController.h"
#include "SGAudio.h"

using namespace kvtest;

namespace {

// Gives each test a launched controller on synthetic devices in a home of its own. Settings panels
// do not open; the runner records which track asked for one, in order.
class AddAudio : public testing::Test {
protected:
  void SetUp() override
  {
    home.enter();
    // Devices and panel runner are set before the controller is made and launched, so that nothing
    // it does can reach real devices or open a panel.
    setAudioChannelDefaultDevices("synthetic:0", "synthetic:0");
    SGAudio::setSettingsPanelRunner([this](SGAudio& track) { opened.push_back(&track); });
    c = std::make_unique<KVController>();
    c->applicationDidFinishLaunching();
  }
  void TearDown() override
  {
    // The controller goes first, while its home and devices are still in place. The runner
    // captures this fixture, so it must be cleared before the fixture is destroyed.
    c.reset();
    SGAudio::setSettingsPanelRunner(nullptr);
    setAudioChannelDefaultDevices("", "");
    home.leave();
  }
  // The cast is unchecked and holds because these tests add only audio tracks. A missing index
  // throws from at().
  SGAudio* track(size_t i) { return static_cast<SGAudio*>(c->grabber()->channels().at(i).get()); }
  float previewGain(SGAudio* t)
  {
    // Starts at -1 so that a read which writes nothing cannot pass for a real gain.
    float g = -1;
    EXPECT_EQ(t->getProperty(fourcc("audp"), fourcc("mgan"), 4, &g, nullptr), 0);
    return g;
  }
  kvtest::TestHome home;
  std::unique_ptr<KVController> c;
  std::vector<SGAudio*> opened;
};

TEST_F(AddAudio, NewTrackHasUsage7TheDefaultPreviewGainARowAndItsSettingsOpen)
{
  // Goes through the button itself, which covers its connection to the action; several other tests
  // call addAudioTrack directly.
  c->addAudioButton()->click();
  ASSERT_EQ(c->numberOfRowsInTableView(), 1);
  SGAudio* t = track(0);
  EXPECT_EQ(c->tableObjectValue("Type", 0), "Audio");
  EXPECT_NE(c->tableObjectValue("Summary", 0).find("SGAudio: Kestrova Test Signal"),
            std::string::npos);
  EXPECT_EQ(c->tableView()->item(0, 0)->text(), "Audio");
  EXPECT_FLOAT_EQ(previewGain(t), 0.05f);
  EXPECT_EQ(opened, std::vector<SGAudio*>{t});
  EXPECT_TRUE(c->grabber()->isPreviewing());
  EXPECT_TRUE(c->recordPauseButton()->isEnabled());
  ASSERT_EQ(c->grabber()->stop(), 0);
  EXPECT_EQ(t->usage(), 7);
  EXPECT_TRUE(appkit::alertHistory().empty());
}

TEST_F(AddAudio, SecondTrackOnTheSameMonitorTakesTheFirstTracksPreviewGain)
{
  c->addAudioTrack();
  const float g = 0.3f;
  // Moved away from the default of 0.05, so that a copied gain can be told from a fresh one.
  ASSERT_EQ(track(0)->setProperty(fourcc("audp"), fourcc("mgan"), 4, &g), 0);
  c->addAudioTrack();
  ASSERT_EQ(c->numberOfRowsInTableView(), 2);
  EXPECT_FLOAT_EQ(previewGain(track(1)), 0.3f);
  EXPECT_FLOAT_EQ(previewGain(track(0)), 0.3f);

  // A third that monitors on another device starts at the default.
  setAudioChannelDefaultDevices("synthetic:0", "synthetic:1");
  // Only the second default device has changed. The new track gets 0.05, not the 0.3 of the track
  // before it, so a gain is not simply handed on from the latest track.
  c->addAudioTrack();
  ASSERT_EQ(c->numberOfRowsInTableView(), 3);
  EXPECT_FLOAT_EQ(previewGain(track(2)), 0.05f);
  // And a fourth on that other device takes the third's.
  const float g2 = 0.7f;
  ASSERT_EQ(track(2)->setProperty(fourcc("audp"), fourcc("mgan"), 4, &g2), 0);
  // Two gains are now in use, 0.3 on synthetic:0 and 0.7 on synthetic:1. Getting 0.7 shows that
  // the match is made by monitor device and not by taking the first track.
  c->addAudioTrack();
  EXPECT_FLOAT_EQ(previewGain(track(3)), 0.7f);
  EXPECT_EQ(c->tableView()->rowCount(), 4);
  // Four tracks on one record device all take part in the preview.
  EXPECT_TRUE(c->grabber()->isPreviewing());
  // The newest track's row becomes the selected one, here row 3 of four.
  EXPECT_EQ(c->tableView()->selectionModel()->selectedRows().at(0).row(), 3);
}

TEST_F(AddAudio, UnreadableGainOfTheEarlierTrackLeavesTheDefault)
{
  c->addAudioTrack();
  const float g = 0.3f;
  ASSERT_EQ(track(0)->setProperty(fourcc("audp"), fourcc("mgan"), 4, &g), 0);
  // Armed after the gain is set, so it hits the controller's own read of the first track. The
  // failure costs only the copied gain: the second track is still made and keeps 0.05.
  kvfault::arm("QTGetComponentProperty", ioErr, fourcc("audp"), fourcc("mgan"));
  c->addAudioTrack();
  EXPECT_FLOAT_EQ(previewGain(track(1)), 0.05f);
}

TEST_F(AddAudio, NoChannelShowsTheAlertAndLeavesTheTableAsItWas)
{
  kvfault::arm("SGNewChannel", noDeviceForChannel);
  c->addAudioTrack();
  EXPECT_EQ(c->numberOfRowsInTableView(), 0);
  ASSERT_EQ(appkit::alertHistory().size(), 1u);
  EXPECT_EQ(appkit::alertHistory()[0].title, "Kestrova");
  EXPECT_EQ(appkit::alertHistory()[0].message,
            "Couldn't create an audio channel.  Check your audio device connections and try "
            "again.");
  EXPECT_TRUE(opened.empty());
  // With no track at all there is nothing to preview, and recording stays disabled.
  EXPECT_FALSE(c->grabber()->isPreviewing());
  EXPECT_FALSE(c->recordPauseButton()->isEnabled());

  // With a track already there, it keeps previewing.
  c->addAudioTrack();
  // An armed fault is used up by one call: the add just before this succeeded without disarming
  // anything, so it has to be armed again.
  kvfault::arm("SGNewChannel", noDeviceForChannel);
  c->addAudioTrack();
  EXPECT_EQ(c->numberOfRowsInTableView(), 1);
  EXPECT_TRUE(c->grabber()->isPreviewing());
}

} // namespace

namespace {

// The window as drawn after Add Audio: the row's cells read "Audio" and the device's name.
// With KV_SCREENSHOT_DIR set the window is also saved there as add-audio.png.
TEST_F(AddAudio, WindowShowsTheNewRow)
{
  c->mainWindow()->show();
  c->addAudioButton()->click();
  // Gives the window time to lay out and paint before it is grabbed.
  kvtest::spinFor(300);
  auto* table = c->tableView();
  ASSERT_EQ(table->rowCount(), 1);
  EXPECT_EQ(table->item(0, 0)->text(), "Audio");
  EXPECT_TRUE(table->item(0, 1)->text().contains("SGAudio: Kestrova Test Signal"));
  const QImage shot = c->mainWindow()->grab().toImage();
  EXPECT_FALSE(shot.isNull());
  if (const char* dir = std::getenv("KV_SCREENSHOT_DIR"))
    shot.save(QString(dir) + "/add-audio.png");
}

} // namespace
