// The open panel with a 16-channel interface as a user sees it: every strip's meter moving,
// one strip driven into clipping until its clip box latches, then the compression dialog
// open over it. With KV_SCREENSHOT_DIR set (scripts/strips-screenshot, under Xvfb) both
// windows are also saved as pictures and held on screen for KV_STRIPS_HOLD_MS.
#include <QDialogButtonBox>
#include <QPixmap>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>

#include <cstdlib>

#include "AppKit/RunLoop.h"
#include "StripsFixture.h"

using namespace kvtest;

namespace {

class StripsWindow : public PanelFixture {
protected:
  // The window drawn afresh, and (where the platform can grab it) the screen as it is:
  // what the meters' small draws left there.
  static void save(QWidget& w, const char* name)
  {
    if (const char* dir = std::getenv("KV_SCREENSHOT_DIR")) {
      EXPECT_TRUE(w.grab().save(QString(dir) + "/" + name)) << name;
      const QPixmap screen = w.screen()->grabWindow(0);
      if (!screen.isNull()) {
        EXPECT_TRUE(screen.save(QString(dir) + "/screen-" + name)) << name;
      }
    }
  }
  static int holdMs()
  {
    const char* hold = std::getenv("KV_STRIPS_HOLD_MS");
    return hold ? std::atoi(hold) : 0;
  }
};

TEST_F(StripsWindow, SixteenStripsMeterOneClipLatchesAndTheDialogOpens)
{
  open(16);
  const uint8_t on = 1;
  ASSERT_EQ(track->setProperty(AUDR, fourcc("lmet"), 1, &on), 0);
  ASSERT_EQ(track->setProperty(AUDO, fourcc("lmet"), 1, &on), 0);
  panel->updateAllControls(nullptr);
  QDialog* window = panel->layout();
  window->show();
  appkit::RunLoopModeScope modal(appkit::kModalPanelRunLoopMode);
  panel->startChannelPreview();

  // Channel 04 at twice its level in software: the whole-second clicks go over full scale.
  useSoftwareGains();
  ASSERT_EQ(strip(3).gainSlider()->maximum(), 200);
  strip(3).gainSlider()->setValue(200);
  ASSERT_TRUE(spinUntil(
      [&] {
        for (auto& s : panel->recDeviceChannelStrips())
          if (s->meteringView()->meterValue(0) <= 0.f)
            return false;
        return true;
      },
      4000));
  ASSERT_TRUE(spinUntil([&] { return strip(3).meteringView()->clipValue(0) >= 1; }, 4000));
  // Back to unity: once the held peak has fallen under full scale the clip box latches.
  strip(3).gainSlider()->setValue(100);
  ASSERT_TRUE(spinUntil([&] { return strip(3).meteringView()->clipValue(0) >= 10; }, 6000));
  for (size_t k : {0u, 2u, 4u, 15u})
    EXPECT_EQ(strip(k).meteringView()->clipValue(0), 0) << "strip " << k;
  // The top eight strips are in view.
  EXPECT_EQ(panel->layout()->recDeviceChannelsScrollView->viewport()->height(), 204);
  save(*window, "strips-panel.png");
  spinFor(holdMs());

  // Scrolled to the bottom: the strips that were out of sight show their meters at once
  // and keep them moving.
  QScrollBar* scroll = panel->layout()->recDeviceChannelsScrollView->verticalScrollBar();
  scroll->setValue(scroll->maximum());
  HorizontalMeteringView* last = strip(15).meteringView();
  ASSERT_TRUE(spinUntil([&] { return last->meterValue(0) > 0.f; }, 3000));
  ASSERT_FALSE(last->visibleRegion().isEmpty());
  spinFor(200);
  save(*window, "strips-panel-scrolled.png");
  scroll->setValue(0);

  bool seen = false;
  auto* t = new QTimer;
  t->setInterval(10);
  QObject::connect(t, &QTimer::timeout, [&, t] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* d = qobject_cast<QDialog*>(w);
          d && d->objectName() == "StdAudioDialog" && d->isVisible()) {
        t->stop();
        t->deleteLater();
        seen = true;
        auto* format = d->findChild<QComboBox*>("format");
        const int aac = format->findData(kAudioFormatMPEG4AAC);
        format->setCurrentIndex(aac);
        emit format->activated(aac);
        QCoreApplication::processEvents();
        save(*d, "compression-dialog.png");
        QTimer::singleShot(holdMs(), d, [d] {
          d->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Cancel)->click();
        });
        return;
      }
  });
  t->start();
  panel->selectOutputFormat(nullptr);
  EXPECT_TRUE(seen);
  // Meters kept moving while the dialog was up (its modal loop runs the panel's modes).
  EXPECT_GT(strip(0).meteringView()->meterValue(0), 0.f);
}

} // namespace
