// How the meters react: clicks on the clip box, live resize, what a level update asks Qt
// to repaint, and when a draw is full.
#include <gtest/gtest.h>

#include <QPaintEvent>
#include <QScrollArea>
#include <QScrollBar>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "HorizontalMeteringView.h"
#include "MeterPixels.h"
#include "MeteringView.h"
#include "TestSupport.h"

using namespace meters;

namespace {

// Records the region of every paint Qt delivers.
template <class Base>
class Recording : public Base {
public:
  std::vector<QRegion> regions;
  std::vector<bool> incremental;

protected:
  void paintEvent(QPaintEvent* e) override
  {
    regions.push_back(e->region());
    incremental.push_back(this->drawsMetersOnly());
    Base::paintEvent(e);
  }
};

void latchAll(MeteringView& v)
{
  std::vector<float> values(2 * size_t(v.numChannels()), 6.0f);
  v.updateMeters(values.data());
}

} // namespace

// --- clicks ------------------------------------------------------------------------------

// Every pixel around the clip boxes: the one channel whose click target holds the pixel's
// centre (y-up) is reset, all others stay latched.
TEST(MeterClick, VerticalHitRectanglesAre9By6)
{
  MeteringView v;
  v.resize(60, 90);
  v.setHasClipIndicator(true);
  v.setNumChannels(3);
  const int H = 90;
  const double off = std::floor((60 - 39) * 0.5);
  for (int row = 0; row < 14; ++row) {
    for (int x = 0; x < 60; ++x) {
      latchAll(v);
      clickAt(v, x, row);
      const double cx = x + 0.5, cy = H - row - 0.5; // y-up centre of the pixel
      for (int i = 0; i < 3; ++i) {
        const double left = off + 1 + 14 * i, bottom = H - 9;
        const bool hit = cx >= left && cx < left + 9 && cy >= bottom && cy < bottom + 6;
        ASSERT_EQ(v.clipValue(i), hit ? 0 : 1) << "pixel " << x << "," << row << " channel " << i;
      }
      ASSERT_FALSE(v.drawsMetersOnly());
    }
  }
  // The target is the 9 x 6 block of rows 3..8 from the top over the inner column.
  latchAll(v);
  clickAt(v, int(off) + 1 + 14, 3);
  EXPECT_EQ(v.clipValue(1), 0);
  latchAll(v);
  clickAt(v, int(off) + 1 + 14, 2);
  EXPECT_EQ(v.clipValue(1), 1);
}

TEST(MeterClick, HorizontalHitRectanglesAre9By9)
{
  HorizontalMeteringView v;
  v.resize(100, 50);
  v.setHasClipIndicator(true);
  v.setNumChannels(3);
  const int W = 100, H = 50;
  const double off = std::floor((50 - 39) * 0.5);
  for (int row = 0; row < H; ++row) {
    for (int x = W - 14; x < W; ++x) {
      latchAll(v);
      clickAt(v, x, row);
      const double cx = x + 0.5, cy = H - row - 0.5;
      for (int i = 0; i < 3; ++i) {
        const double left = W - 9, bottom = off + 1 + 14 * i;
        const bool hit = cx >= left && cx < left + 9 && cy >= bottom && cy < bottom + 9;
        ASSERT_EQ(v.clipValue(i), hit ? 0 : 1) << "pixel " << x << "," << row << " channel " << i;
      }
    }
  }
}

TEST(MeterClick, AnyClickRepaintsFullyButResetsOnlyWithTheIndicator)
{
  MeteringView v;
  v.resize(11, 60);
  v.setHasClipIndicator(true);
  v.setNumChannels(1);
  latchAll(v);
  v.setHasClipIndicator(false);
  setLevels(v, {-6, -6});
  ASSERT_TRUE(v.drawsMetersOnly());
  clickAt(v, 5, 5); // on the box, indicator off
  EXPECT_FALSE(v.drawsMetersOnly());
  v.setHasClipIndicator(true);
  EXPECT_EQ(v.clipValue(0), 1);

  setLevels(v, {-6, -6});
  clickAt(v, 5, 40); // on the bar, away from the box
  EXPECT_FALSE(v.drawsMetersOnly());
  EXPECT_EQ(v.clipValue(0), 1);

  setLevels(v, {-6, -6});
  clickAt(v, 5, 5, Qt::RightButton); // not a click of the primary button
  EXPECT_TRUE(v.drawsMetersOnly());
  EXPECT_EQ(v.clipValue(0), 1);

  clickAt(v, 5, 5);
  EXPECT_EQ(v.clipValue(0), 0);
  EXPECT_EQ(at(renderFull(v), 5, 60 - 3), kUnlit);
}

// --- live resize -------------------------------------------------------------------------

TEST(MeterLiveResize, OwnerFlagDropsUpdates)
{
  HorizontalMeteringView v;
  v.resize(100, 11);
  v.setHasClipIndicator(true);
  v.setNumChannels(1);
  setLevels(v, {-6, -3});
  QImage before = renderFull(v);
  v.setInLiveResize(true);
  ASSERT_TRUE(v.inLiveResize());
  setLevels(v, {6, 6});
  EXPECT_EQ(v.meterValue(0), float(expectedPosition(-6, 100, true)));
  EXPECT_EQ(v.meterValue(1), float(expectedPosition(-3, 100, true)));
  EXPECT_EQ(v.clipValue(0), 0);
  EXPECT_FALSE(v.drawsMetersOnly());
  EXPECT_TRUE(v.pendingUpdateRegion().isEmpty());
  // The resize's draws are full draws of the last stored positions.
  EXPECT_EQ(renderFull(v), before);

  v.setInLiveResize(false);
  setLevels(v, {6, 6});
  EXPECT_EQ(v.clipValue(0), 1);
}

TEST(MeterLiveResize, BurstOfWindowResizesCountsAsLiveResize)
{
  QWidget window;
  window.resize(200, 100);
  auto* v = new MeteringView(&window);
  v->setGeometry(10, 10, 30, 80);
  v->setNumChannels(2);
  v->setLiveResizeInterval(60 * 1000); // no machine is that slow between two resizes
  window.show();
  ASSERT_TRUE(kvtest::spinUntil([&] { return window.isVisible(); }));
  kvtest::spinFor(20);
  EXPECT_FALSE(v->inLiveResize()); // showing is not resizing

  window.resize(220, 110);
  kvtest::spinFor(20);
  EXPECT_FALSE(v->inLiveResize()); // one resize is a layout change
  window.resize(240, 120);
  ASSERT_TRUE(kvtest::spinUntil([&] { return v->inLiveResize(); }));
  setLevels(*v, {-6, -6, -6, -6});
  EXPECT_EQ(v->meterValue(0), 0.0f);

  // The live resize ends once the window has stayed still for the interval.
  v->setLiveResizeInterval(30);
  window.resize(260, 130);
  window.resize(280, 140);
  ASSERT_TRUE(kvtest::spinUntil([&] { return !v->inLiveResize(); }, 5000));
  setLevels(*v, {-6, -6, -6, -6});
  EXPECT_EQ(v->meterValue(0), float(expectedPosition(-6, 80, false)));
}

// --- what gets repainted -----------------------------------------------------------------

TEST(MeterRepaint, LevelUpdateInvalidatesOnlySmallRectangles)
{
  Recording<MeteringView> v;
  v.resize(8 * 14, 300);
  v.setHasClipIndicator(true);
  v.setNumChannels(8);
  v.show();
  ASSERT_TRUE(kvtest::spinUntil([&] { return !v.regions.empty(); }));
  kvtest::spinFor(20);
  v.regions.clear();
  v.incremental.clear();

  std::vector<float> values;
  for (int i = 0; i < 8; ++i) {
    values.push_back(-6.0f - i);
    values.push_back(-3.0f - i);
  }
  v.updateMeters(values.data());
  ASSERT_TRUE(kvtest::spinUntil([&] { return !v.regions.empty(); }));
  ASSERT_EQ(v.regions.size(), 1u);
  EXPECT_TRUE(v.incremental[0]);
  EXPECT_FALSE(v.drawsMetersOnly());

  // Per track: one column rise and one peak line (the old one is at row 0), 9 units wide.
  const QRegion r = v.regions[0];
  long area = 0;
  for (const QRect& rect : r) {
    EXPECT_LE(rect.width(), 9) << "rect " << rect.x() << "," << rect.y();
    area += long(rect.width()) * rect.height();
  }
  EXPECT_LE(area, 8L * 9 * (150 + 2));
  EXPECT_TRUE(v.pendingUpdateRegion().isEmpty()); // cleared by the draw

  // A small move repaints a few rows per track only.
  v.regions.clear();
  for (float& value : values)
    value -= 0.2f;
  v.updateMeters(values.data());
  ASSERT_TRUE(kvtest::spinUntil([&] { return !v.regions.empty(); }));
  area = 0;
  for (const QRect& rect : v.regions[0])
    area += long(rect.width()) * rect.height();
  EXPECT_GT(area, 0);
  EXPECT_LE(area, 8L * 9 * 12);

  // A clip adds its box; while the box counts, a steady level repaints just the box.
  const auto updateAndWait = [&] {
    v.regions.clear();
    v.updateMeters(values.data());
    return kvtest::spinUntil([&] { return !v.regions.empty(); });
  };
  values[1] = 3.0f;
  ASSERT_TRUE(updateAndWait());
  EXPECT_TRUE(v.regions[0].intersects(QRect(int(v.firstTrackOffset()) + 1, 1, 9, 4)));
  values[1] = -3.0f;
  ASSERT_TRUE(updateAndWait());
  ASSERT_TRUE(updateAndWait()); // steady
  EXPECT_EQ(v.regions[0], QRegion(int(v.firstTrackOffset()) + 1, 1, 9, 4));
  EXPECT_TRUE(v.incremental.back());
}

TEST(MeterRepaint, HorizontalUpdateInvalidatesOnlySmallRectangles)
{
  Recording<HorizontalMeteringView> v;
  v.resize(300, 11);
  v.setHasClipIndicator(true);
  v.setNumChannels(1);
  v.show();
  ASSERT_TRUE(kvtest::spinUntil([&] { return !v.regions.empty(); }));
  kvtest::spinFor(20);
  v.regions.clear();
  setLevels(v, {-20, -10});
  ASSERT_TRUE(kvtest::spinUntil([&] { return !v.regions.empty(); }));
  long area = 0;
  for (const QRect& rect : v.regions[0]) {
    EXPECT_LE(rect.height(), 9);
    area += long(rect.width()) * rect.height();
  }
  EXPECT_LE(area, 9L * (expectedPosition(-20, 300, true) + 2));
}

TEST(MeterRepaint, FullRequestsRepaintTheWholeView)
{
  Recording<MeteringView> v;
  v.resize(40, 120);
  v.setNumChannels(2);
  v.show();
  ASSERT_TRUE(kvtest::spinUntil([&] { return !v.regions.empty(); }));
  kvtest::spinFor(20);
  const QRegion whole(v.rect());

  const auto expectFullPaint = [&](const char* what) {
    ASSERT_TRUE(kvtest::spinUntil([&] { return !v.regions.empty(); })) << what;
    EXPECT_EQ(v.regions.back(), whole) << what;
    v.regions.clear();
  };
  v.regions.clear();
  v.setNumChannels(3);
  expectFullPaint("channel count");
  v.setMaxDB(-3);
  expectFullPaint("scale");
  v.setHasClipIndicator(true);
  expectFullPaint("clip option");
  clickAt(v, 3, 3);
  expectFullPaint("click");

  // setDirty(true) asks for no draw by itself, but turns a pending one into a full one.
  v.setDirty(true);
  kvtest::spinFor(30);
  EXPECT_TRUE(v.regions.empty());
  setLevels(v, {-6, -6, -6, -6, -6, -6});
  v.setDirty(true);
  expectFullPaint("dirty after an update");
  EXPECT_FALSE(v.drawsMetersOnly());

  setLevels(v, {-9, -9, -9, -9, -9, -9});
  ASSERT_TRUE(kvtest::spinUntil([&] { return !v.regions.empty(); }));
  EXPECT_NE(v.regions.back(), whole);
}

// Two strips' meters in a scroll box that shows only the first: a steady level asks for
// nothing, the hidden meter asks for nothing however it moves, and scrolling it into
// sight draws it whole with its latest level.
TEST(MeterRepaint, SteadyLevelsAndMetersScrolledOutOfSightInvalidateNothing)
{
  QScrollArea box;
  box.setFixedSize(240, 60);
  box.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  auto* container = new QWidget;
  container->resize(200, 400);
  auto* shown = new Recording<HorizontalMeteringView>;
  auto* hidden = new Recording<HorizontalMeteringView>;
  for (auto [meter, y] : {std::pair{shown, 10}, std::pair{hidden, 370}}) {
    meter->setParent(container);
    meter->setGeometry(0, y, 200, 11);
    meter->setNumChannels(1);
  }
  box.setWidget(container);
  box.show();
  ASSERT_TRUE(kvtest::spinUntil([&] { return !shown->regions.empty(); }));
  kvtest::spinFor(20);
  EXPECT_TRUE(hidden->regions.empty());

  setLevels(*shown, {-10, -4});
  ASSERT_TRUE(kvtest::spinUntil([&] { return shown->regions.size() >= 2; }));
  shown->regions.clear();
  setLevels(*shown, {-10, -4}); // the same again
  EXPECT_TRUE(shown->pendingUpdateRegion().isEmpty());
  kvtest::spinFor(40);
  EXPECT_TRUE(shown->regions.empty());

  for (float dB : {-30.f, -20.f, -10.f, -6.f}) {
    setLevels(*hidden, {dB, dB + 3});
    EXPECT_TRUE(hidden->pendingUpdateRegion().isEmpty()) << dB;
  }
  EXPECT_EQ(hidden->meterValue(0), float(expectedPosition(-6, 200, false)));
  kvtest::spinFor(40);
  EXPECT_TRUE(hidden->regions.empty());

  box.verticalScrollBar()->setValue(box.verticalScrollBar()->maximum());
  ASSERT_TRUE(kvtest::spinUntil([&] { return !hidden->regions.empty(); }));
  EXPECT_EQ(hidden->regions.back(), QRegion(hidden->rect()));
  const QImage img = hidden->grab().toImage();
  const int lit = expectedPosition(-6, 200, false);
  EXPECT_EQ(img.pixel(lit, 5) & 0xFFFFFF, kGreen);
  EXPECT_EQ(img.pixel(lit + 2, 5) & 0xFFFFFF, kUnlit);
  // And from then on it follows its levels by small draws again.
  hidden->regions.clear();
  setLevels(*hidden, {-7, -3});
  EXPECT_FALSE(hidden->pendingUpdateRegion().isEmpty());
  ASSERT_TRUE(kvtest::spinUntil([&] { return !hidden->regions.empty(); }));
  EXPECT_TRUE(hidden->incremental.back());
}

// Thirty-two strips' meters in one window, as the strips box shows them: a tick that moves
// every level asks Qt once per meter for exactly what moved, and the window is synced once;
// a steady tick paints nothing and syncs nothing.
TEST(MeterRepaint, OneTickOfManyMetersIsOneWindowSyncAndOnePaintPerMovedMeter)
{
  class SyncCounter : public QObject {
  public:
    int syncs = 0;

  protected:
    bool eventFilter(QObject*, QEvent* e) override
    {
      syncs += e->type() == QEvent::UpdateRequest;
      return false;
    }
  };
  QWidget window;
  window.resize(32 * 14, 200);
  std::vector<Recording<MeteringView>*> meters;
  for (int i = 0; i < 32; ++i) {
    auto* m = new Recording<MeteringView>;
    m->setParent(&window);
    m->setGeometry(i * 14, 0, 14, 200);
    m->setNumChannels(1);
    meters.push_back(m);
  }
  SyncCounter counter;
  window.installEventFilter(&counter);
  window.show();
  ASSERT_TRUE(kvtest::spinUntil([&] {
    return std::all_of(meters.begin(), meters.end(), [](auto* m) { return !m->regions.empty(); });
  }));
  kvtest::spinFor(20);
  const auto tick = [&](float dB) {
    for (auto* m : meters) {
      m->regions.clear();
      m->incremental.clear();
    }
    counter.syncs = 0;
    for (size_t i = 0; i < meters.size(); ++i)
      setLevels(*meters[i], {dB - float(i) * 0.5f, dB + 3 - float(i) * 0.5f});
  };
  for (float dB : {-20.f, -12.f, -16.f}) {
    SCOPED_TRACE(dB);
    tick(dB);
    std::vector<QRegion> asked;
    for (auto* m : meters)
      asked.push_back(m->pendingUpdateRegion());
    ASSERT_TRUE(kvtest::spinUntil([&] {
      return std::all_of(meters.begin(), meters.end(), [](auto* m) { return !m->regions.empty(); });
    }));
    kvtest::spinFor(20);
    EXPECT_EQ(counter.syncs, 1);
    for (size_t i = 0; i < meters.size(); ++i) {
      ASSERT_EQ(meters[i]->regions.size(), 1u) << i;
      EXPECT_EQ(meters[i]->regions[0], asked[i]) << i;
      EXPECT_TRUE(meters[i]->incremental[0]) << i;
      EXPECT_LT(asked[i].boundingRect().width(), 10) << i;
    }
  }
  tick(-16.f); // the same levels again
  kvtest::spinFor(60);
  EXPECT_EQ(counter.syncs, 0);
  for (auto* m : meters)
    EXPECT_TRUE(m->regions.empty());
}
