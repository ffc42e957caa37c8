// Both meters in a real window, driven through Qt's own repaint path (update requests
// into the window's backing store), then read back from the screen. Runs on any platform;
// under Xvfb (QT_QPA_PLATFORM=xcb) it reads the X server's pixels. With KV_SCREENSHOT_DIR
// set it saves the picture there; KV_METERS_HOLD_MS keeps the window up that long so that
// an outside screenshot can be taken.
#include <gtest/gtest.h>

#include <QDir>
#include <QGridLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QPaintEvent>
#include <QScreen>
#include <QWindow>

#include <cstdlib>
#include <vector>

#include "HorizontalMeteringView.h"
#include "MeterPixels.h"
#include "MeteringView.h"
#include "TestSupport.h"

using namespace meters;

namespace {

template <class Base>
class Counting : public Base {
public:
  int paints = 0;

protected:
  void paintEvent(QPaintEvent* e) override
  {
    ++paints;
    Base::paintEvent(e);
  }
};

} // namespace

TEST(MeterWindow, LevelsAndLatchedClipShowOnScreen)
{
  QWidget window;
  window.setWindowTitle("Meters");
  auto* grid = new QGridLayout(&window);
  grid->setContentsMargins(12, 12, 12, 12);
  grid->setHorizontalSpacing(16);
  grid->setVerticalSpacing(6);

  auto* vertical = new Counting<MeteringView>;
  vertical->setFixedSize(4 * 14 + 6, 160);
  grid->addWidget(vertical, 0, 0, 5, 1);

  std::vector<Counting<HorizontalMeteringView>*> strips;
  for (int i = 0; i < 4; ++i) {
    grid->addWidget(new QLabel(QString("Channel %1").arg(i + 1, 2, 10, QChar('0'))), i, 1);
    auto* s = new Counting<HorizontalMeteringView>;
    s->setFixedSize(220, 11);
    grid->addWidget(s, i, 2);
    strips.push_back(s);
  }
  // The stereo pair: one horizontal meter holding two tracks.
  auto* pair = new Counting<HorizontalMeteringView>;
  pair->setFixedSize(220, 25);
  grid->addWidget(new QLabel("Pair"), 4, 1);
  grid->addWidget(pair, 4, 2);

  vertical->setHasClipIndicator(true);
  vertical->setNumChannels(4);
  for (auto* s : strips) {
    s->setHasClipIndicator(true);
    s->setNumChannels(1);
  }
  pair->setNumChannels(2);

  window.show();
  ASSERT_TRUE(
      kvtest::spinUntil([&] { return vertical->paints > 0 && strips[3]->paints > 0; }, 5000));
  kvtest::spinFor(50);

  // Level rounds through the event loop: the first clips strip 3 and vertical channel 4,
  // then eleven quieter rounds take their clip boxes through the bright phase to latched.
  // Strip 4 clips on every round and stays bright red.
  const std::vector<float> stripLevels = {-30, -12, -6, -1};
  const std::vector<float> verticalLevels = {-40, -18, -9, -6};
  for (int round = 0; round < 12; ++round) {
    const int before = vertical->paints + strips[2]->paints;
    std::vector<float> v;
    for (int c = 0; c < 4; ++c) {
      v.push_back(verticalLevels[size_t(c)] - (round % 2));
      v.push_back(round == 0 && c == 3 ? 2.0f : verticalLevels[size_t(c)] + 4);
    }
    vertical->updateMeters(v.data());
    for (int i = 0; i < 4; ++i) {
      const float level = stripLevels[size_t(i)] - (round % 2);
      const float peak = round == 0 && i == 2 ? 1.5f : stripLevels[size_t(i)] + 3;
      std::vector<float> sv = {level, peak};
      strips[size_t(i)]->updateMeters(sv.data());
    }
    std::vector<float> pv = {-10.0f - round % 3, -4.0f, -20.0f, -14.0f};
    pair->updateMeters(pv.data());
    ASSERT_TRUE(
        kvtest::spinUntil([&] { return vertical->paints + strips[2]->paints >= before + 2; }, 5000))
        << "round " << round;
  }
  kvtest::spinFor(50);
  EXPECT_EQ(vertical->clipValue(3), 11);
  EXPECT_EQ(strips[2]->clipValue(0), 11);
  EXPECT_EQ(strips[0]->clipValue(0), 0);

  QScreen* screen =
      window.windowHandle() ? window.windowHandle()->screen() : QGuiApplication::primaryScreen();
  ASSERT_NE(screen, nullptr);
  const QImage shot =
      screen->grabWindow(window.winId()).toImage().convertToFormat(QImage::Format_RGB32);
  ASSERT_FALSE(shot.isNull());
  if (const char* dir = std::getenv("KV_SCREENSHOT_DIR"))
    shot.save(QDir(dir).filePath("meters.png"));
  if (const char* hold = std::getenv("KV_METERS_HOLD_MS"))
    kvtest::spinFor(std::atoi(hold));

  const qreal dpr = shot.devicePixelRatio();
  ASSERT_EQ(dpr, 1.0);
  // The pixel at column x, y-up row r of widget w, in the screenshot.
  const auto px = [&](QWidget* w, int x, int r) {
    const QPoint p = w->mapTo(&window, QPoint(x, w->height() - 1 - r));
    return shot.pixel(p) & 0xFFFFFF;
  };

  // Vertical channel 4 (clipped): latched box, lit column, bevel.
  const int off = int(vertical->firstTrackOffset());
  const int ch4 = off + 3 * 14;
  EXPECT_EQ(px(vertical, ch4 + 5, 160 - 3), kDarkRed);
  EXPECT_EQ(px(vertical, off + 5, 160 - 3), kUnlit);
  EXPECT_EQ(px(vertical, ch4 + 5, 2), kGreen);
  EXPECT_EQ(px(vertical, ch4, 40), kDark);
  EXPECT_EQ(px(vertical, ch4 + 10, 40), kLight);
  const int ch4Level = int(vertical->meterValue(6));
  EXPECT_EQ(px(vertical, ch4 + 5, ch4Level - 1), kGreen);
  EXPECT_EQ(px(vertical, ch4 + 5, int(vertical->meterValue(7))), kPeak);

  // Strip 3 latched, strip 1 not; the peak line at its position.
  EXPECT_EQ(px(strips[2], 220 - 3, 5), kDarkRed);
  EXPECT_EQ(px(strips[0], 220 - 3, 5), kUnlit);
  EXPECT_EQ(px(strips[3], 220 - 3, 5), kRed);
  EXPECT_EQ(px(strips[3], int(strips[3]->meterValue(1)), 5), kRed); // clipping peak line
  EXPECT_EQ(px(strips[1], 1, 5), kGreen);
  EXPECT_EQ(px(strips[1], int(strips[1]->meterValue(1)), 5), kPeak);
  EXPECT_EQ(px(strips[1], 200, 5), kUnlit);

  // The two-track meter without a clip box runs to W - 2.
  EXPECT_EQ(px(pair, 220 - 1, int(pair->firstTrackOffset()) + 5), kLight);
}
