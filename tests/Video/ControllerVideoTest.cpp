// The controller's video side: Add Video, the preview placement, the Video menu's frame-rate
// and preview-quality items, the table's edit hook.
#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QFrame>
#include <QMenu>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <gtest/gtest.h>

#include <cstdlib>

#include "AppKit/Alerts.h"
#include "KVController.h"
#include "Base/FaultSwitch.h"
#include "Codecs/DecompressionSession.h"
#include "SGVideo.h"
#include "SampleCIView.h"
#include "TestChannels.h"
#include "TestSupport.h"

namespace {

// Accepts every modal dialog that comes up, and counts them.
class DialogAnswerer {
public:
  // Polls every 30 ms. A modal dialog runs its own event loop, in which this timer still fires, so
  // accepting from here ends that loop and lets the call that opened the dialog return. Create one
  // before any step that may open a dialog, or the test waits there with nobody to answer.
  DialogAnswerer()
  {
    mTimer.setInterval(30);
    QObject::connect(&mTimer, &QTimer::timeout, [this] {
      if (auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
        ++count;
        // QDialog::accept hides the dialog, so the next tick does not find the same one and count
        // it twice.
        d->accept();
      }
    });
    mTimer.start();
  }
  int count = 0;

private:
  QTimer mTimer;
};

class ControllerVideo : public testing::Test {
protected:
  // The home is entered before the controller is built and launched, so nothing the controller
  // does at start-up runs outside it.
  void SetUp() override
  {
    kvtest::registerTestChannelType();
    home.enter();
    controller = std::make_unique<KVController>();
    controller->applicationDidFinishLaunching();
  }
  // The reverse of SetUp: the controller is destroyed while the test home is still in force.
  void TearDown() override
  {
    controller.reset();
    home.leave();
  }
  // The first channel of the grabber that is an SGVideo, or null when there is none, so callers
  // assert the result before using it.
  std::shared_ptr<SGVideo> videoTrack() const
  {
    for (auto& c : controller->grabber()->channels())
      if (auto v = std::dynamic_pointer_cast<SGVideo>(c))
        return v;
    return nullptr;
  }
  // Matches the whole title exactly; null when no item has it.
  QAction* item(const QList<QAction*>& items, const QString& title) const
  {
    for (QAction* a : items)
      if (a->text() == title)
        return a;
    return nullptr;
  }
  // Also enforces that at most one item is checked: a second one fails the test. With none checked
  // it returns null, which then differs from the item a caller expects.
  QAction* checked(const QList<QAction*>& items) const
  {
    QAction* found = nullptr;
    for (QAction* a : items)
      if (a->isChecked()) {
        EXPECT_EQ(found, nullptr) << "two checked items";
        found = a;
      }
    return found;
  }

  kvtest::TestHome home;
  std::unique_ptr<KVController> controller;
};

TEST_F(ControllerVideo, AddVideoShowsTheMovingPatternInTheVideoBox)
{
  DialogAnswerer answerer;
  // click() comes back only after the settings dialog has been answered, which is why the count
  // can be read on the next line.
  controller->addVideoButton()->click();
  EXPECT_EQ(answerer.count, 1); // the new track's settings opened at once
  auto video = videoTrack();
  ASSERT_TRUE(video);
  EXPECT_EQ(video->usage(), 7);
  EXPECT_EQ(video->previewView()->parentWidget(), controller->videoBox());
  EXPECT_TRUE(controller->grabber()->isPreviewing());
  EXPECT_TRUE(controller->recordPauseButton()->isEnabled());
  QTableWidget* table = controller->tableView();
  ASSERT_EQ(table->rowCount(), 1);
  EXPECT_EQ(table->item(0, 0)->text(), "Video");
  EXPECT_NE(table->item(0, 1)->text().indexOf("SGVideo: Colour Bars"), -1)
      << table->item(0, 1)->text().toStdString();
  EXPECT_EQ(table->selectionModel()->selectedRows().value(0).row(), 0);

  SampleCIView* view = video->previewView();
  ASSERT_TRUE(kvtest::spinUntil([&] { return view->image() != nullptr; }, 5000));
  // A deep copy, because a decoded frame's memory can be filled again by a later frame; a shared
  // image could then end up compared with itself.
  const QImage first = view->image()->qimage().copy();
  const uint32_t framesThen = video->frameCount();
  kvtest::spinFor(400);
  ASSERT_TRUE(view->image());
  // At least 6 new frames in 400 ms, which a steady 15 frames a second just reaches.
  EXPECT_GT(video->frameCount(), framesThen + 5);
  EXPECT_NE(view->image()->qimage(), first); // the pattern moved
  EXPECT_GT(view->displayPasses(), 0u);
}

TEST_F(ControllerVideo, ASecondVideoTrackIsRefusedSilently)
{
  DialogAnswerer answerer;
  controller->addVideoTrack();
  ASSERT_EQ(controller->grabber()->channels().size(), 1u);
  // Adding the first track may itself open a dialog, so only the change from this count matters.
  const int dialogs = answerer.count;
  controller->addVideoButton()->click();
  // Long enough for about three ticks of the answerer, so a dialog that came up late would still
  // be counted.
  kvtest::spinFor(100);
  EXPECT_EQ(controller->grabber()->channels().size(), 1u);
  EXPECT_EQ(answerer.count, dialogs);
  EXPECT_TRUE(appkit::alertHistory().empty());
  EXPECT_TRUE(controller->grabber()->isPreviewing()); // not even stopped
  EXPECT_EQ(controller->videoBox()->findChildren<SampleCIView*>().size(), 1);
}

TEST_F(ControllerVideo, AVideoChannelThatCannotBeMadeIsReported)
{
  kvfault::arm("SGNewChannel", noDeviceForChannel);
  controller->addVideoTrack();
  ASSERT_EQ(appkit::alertHistory().size(), 1u);
  EXPECT_EQ(appkit::alertHistory()[0].title, "Kestrova");
  EXPECT_EQ(appkit::alertHistory()[0].message,
            "Couldn't create a video channel.  Check your video device connections and try again.");
  // A failed add leaves nothing behind: no channel, no table row, no preview, and recording stays
  // disabled.
  EXPECT_TRUE(controller->grabber()->channels().empty());
  EXPECT_EQ(controller->tableView()->rowCount(), 0);
  EXPECT_FALSE(controller->grabber()->isPreviewing());
  EXPECT_FALSE(controller->recordPauseButton()->isEnabled());
}

TEST_F(ControllerVideo, FrameRateItemsReachEveryVideoTrack)
{
  const auto items = controller->frameRateItems();
  ASSERT_TRUE(item(items, "Device Native"));
  EXPECT_EQ(checked(items), item(items, "Device Native"));

  // With no track the choice is only remembered.
  item(items, "15 fps")->trigger();
  EXPECT_EQ(controller->videoPreviewFrameRate(), 15.0f);
  EXPECT_EQ(checked(items), item(items, "15 fps"));

  DialogAnswerer answerer;
  controller->addVideoTrack();
  auto video = videoTrack();
  ASSERT_TRUE(video);
  item(items, "5 fps")->trigger();
  EXPECT_EQ(video->desiredPreviewFrameRate(), 5.0f);
  EXPECT_TRUE(controller->grabber()->isPreviewing()); // the grabber is not stopped
  EXPECT_EQ(checked(items), item(items, "5 fps"));
  item(items, "Device Native")->trigger();
  // The device's own rate is stored as 0, in the track and in the controller alike.
  EXPECT_EQ(video->desiredPreviewFrameRate(), 0.0f);
  EXPECT_EQ(controller->videoPreviewFrameRate(), 0.0f);
  EXPECT_EQ(checked(items), item(items, "Device Native"));
}

TEST_F(ControllerVideo, PreviewQualityStopsSetsAndPreviewsAgain)
{
  const auto items = controller->previewQualityItems();
  QAction* low = nullptr;
  QAction* normal = nullptr;
  for (QAction* a : items) {
    // Items are found by their tag, not their title; an item without the property reads as 0 and
    // matches neither value.
    if (a->property("kvTag").toUInt() == 256)
      low = a;
    if (a->property("kvTag").toUInt() == 512)
      normal = a;
  }
  ASSERT_TRUE(low && normal);
  EXPECT_EQ(checked(items), normal);

  // No track: the grabber stops, the mark moves, no preview starts.
  low->trigger();
  EXPECT_EQ(checked(items), low);
  EXPECT_FALSE(controller->grabber()->isPreviewing());

  DialogAnswerer answerer;
  controller->addVideoTrack();
  auto video = videoTrack();
  ASSERT_TRUE(video);
  // Low was chosen above while there was no track, yet the new track starts at 512, so the trigger
  // that follows makes a real change from 512 to 256.
  EXPECT_EQ(video->previewQuality(), 512u);
  low->trigger();
  EXPECT_EQ(video->previewQuality(), 256u);
  EXPECT_TRUE(controller->grabber()->isPreviewing());
  // The new quality reaches the session made for the new run.
  ASSERT_TRUE(kvtest::spinUntil([&] { return video->decompressionSession() != nullptr; }, 5000));
  // The session is fetched again on each poll, since restarting the preview can replace it.
  ASSERT_TRUE(kvtest::spinUntil(
      [&] { return ICMDecompressionSessionGetInfo(video->decompressionSession()).accuracy == 256; },
      5000));
}

TEST_F(ControllerVideo, EditingTheVideoRowPlacesTheViewOnlyOnce)
{
  DialogAnswerer answerer;
  controller->addVideoTrack();
  auto video = videoTrack();
  ASSERT_TRUE(video);
  // The hook answers false, so the cell is not edited in place; its work is the side effect. Here
  // the view is already in the box and must not be added a second time.
  EXPECT_FALSE(controller->tableShouldEditTableColumn("Type", 0));
  EXPECT_EQ(controller->videoBox()->findChildren<SampleCIView*>().size(), 1);
  video->previewView()->removeFromSuperview();
  EXPECT_EQ(video->previewView()->hostWindow(), nullptr);
  // With the view taken out of its window, the same hook puts it back.
  EXPECT_FALSE(controller->tableShouldEditTableColumn("Summary", 0));
  EXPECT_EQ(video->previewView()->parentWidget(), controller->videoBox());
  EXPECT_EQ(controller->numVideoChannels(), 1);
}

TEST_F(ControllerVideo, TheDataCallbackIgnoresAudioChannels)
{
  DialogAnswerer answerer;
  controller->addVideoTrack();
  auto video = videoTrack();
  ASSERT_TRUE(video);
  SeqGrab* sg = controller->grabber();
  // With the grabber stopped, no camera frame can raise frameCount between the two readings below.
  sg->stop();
  auto audio = SGChan::create<kvtest::TestAudioTrack>(sg);
  ASSERT_TRUE(audio);
  // Even an audio track whose channel leads back to it is passed over.
  SGSetChannelRefCon(audio->chanComponent(),
                     long(reinterpret_cast<intptr_t>(static_cast<SGChan*>(audio.get()))));
  const uint32_t frames = video->frameCount();
  // 640 x 480 at two bytes a pixel, 614400 bytes: a full frame's worth, so a short buffer cannot
  // be the reason it is passed over.
  std::vector<uint8_t> bytes(640 * 480 * 2, 0x80);
  // An ignored channel still returns 0, so only the unchanged frame count shows that the data was
  // not taken.
  EXPECT_EQ(SGVideo::grabDataProc(audio->chanComponent(), bytes.data(), long(bytes.size()), nullptr,
                                  0, 1000, 0, 0),
            0);
  EXPECT_EQ(video->frameCount(), frames);
  sg->removeChannel(audio.get());
}

} // namespace
