// The main window after Add Video, as a user sees it: grabs of the window a second apart
// must show the test pattern moving in the video box, and the tracks table row. Runs on
// any platform plugin; under Xvfb (scripts/video-screenshot) the grabs are also written
// out and the script takes screenshots of the whole screen beside them.
#include <QApplication>
#include <QDialog>
#include <QFrame>
#include <QPushButton>
#include <QScreen>
#include <QTableWidget>
#include <QTimer>
#include <gtest/gtest.h>

#include <cstdlib>

#include "KVController.h"
#include "SGVideo.h"
#include "TestSupport.h"

namespace {

QImage grabWindow(QWidget* w)
{
  QScreen* screen = w->screen();
  return screen ? screen->grabWindow(w->winId()).toImage() : QImage();
}

int differingPixels(const QImage& a, const QImage& b, const QRect& area)
{
  int n = 0;
  for (int y = area.top(); y <= area.bottom(); y += 2)
    for (int x = area.left(); x <= area.right(); x += 2)
      n += (a.pixel(x, y) & 0xffffff) != (b.pixel(x, y) & 0xffffff);
  return n;
}

TEST(VideoWindow, AddVideoShowsTheMovingPatternAndTheTracksRow)
{
  kvtest::TempDir home;
  kvtest::ScopedEnv homeEnv("HOME", home.path().c_str());
  const char* dir = std::getenv("KV_SCREENSHOT_DIR");
  const int holdMs =
      std::getenv("KV_VIDEO_HOLD_MS") ? std::atoi(std::getenv("KV_VIDEO_HOLD_MS")) : 0;
  {
    KVController controller;
    controller.applicationDidFinishLaunching();
    QWidget* window = controller.mainWindow();
    // Accept the settings dialog that opens with the new track, after a look at it.
    QTimer answer;
    answer.setInterval(300);
    QObject::connect(&answer, &QTimer::timeout, [&] {
      if (auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
        if (dir)
          d->grab().save(QString(dir) + "/settings-dialog.png");
        d->accept();
      }
    });
    answer.start();
    controller.addVideoButton()->click();
    answer.stop();

    auto* table = controller.tableView();
    ASSERT_EQ(table->rowCount(), 1);
    EXPECT_EQ(table->item(0, 0)->text(), "Video");
    EXPECT_NE(table->item(0, 1)->text().indexOf("SGVideo: Colour Bars"), -1);

    kvtest::spinFor(1000);
    const QImage first = grabWindow(window);
    kvtest::spinFor(1000);
    const QImage second = grabWindow(window);
    if (first.isNull() || first.size() != second.size())
      GTEST_SKIP() << "this platform plugin cannot grab windows";
    if (dir) {
      first.save(QString(dir) + "/window-1.png");
      second.save(QString(dir) + "/window-2.png");
    }
    QFrame* box = controller.videoBox();
    const QRect area(box->mapTo(window, QPoint(0, 0)), box->size());
    ASSERT_TRUE(QRect(QPoint(0, 0), first.size()).contains(area));
    // The frame counter, the moving element and the strip all change within a second.
    EXPECT_GT(differingPixels(first, second, area), 50);
    // Outside the box (the table and the buttons) nothing moves.
    const QRect tableArea(table->mapTo(window, QPoint(0, 0)), table->size());
    EXPECT_EQ(differingPixels(first, second, tableArea), 0);
    // The box shows the picture, not an empty panel: the bars have many colours.
    QSet<QRgb> colours;
    for (int x = area.left(); x <= area.right(); x += 4)
      colours.insert(first.pixel(x, area.top() + area.height() / 4) & 0xffffff);
    EXPECT_GE(colours.size(), 6);
    if (holdMs > 0)
      kvtest::spinFor(holdMs);
  }
}

} // namespace
