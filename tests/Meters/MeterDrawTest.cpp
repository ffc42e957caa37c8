// What the meters draw: full draws against a pixel model of the track layout, the level
// scale and its clamps, incremental draws and the clip box's colour sequence.
#include <gtest/gtest.h>

#include <QPalette>

#include <cmath>
#include <limits>
#include <memory>

#include "HorizontalMeteringView.h"
#include "MeterPixels.h"
#include "MeteringView.h"

using namespace meters;

namespace {

// An image built pixel by pixel from the layout rules, in y-up rows.
struct Model {
  QImage img;
  Model(QSize size, QRgb background) : img(size, QImage::Format_RGB32) { img.fill(background); }
  void rect(int c0, int c1, int r0, int r1, QRgb rgb)
  {
    for (int r = r0; r <= r1; ++r)
      for (int c = c0; c <= c1; ++c)
        if (c >= 0 && c < img.width() && r >= 0 && r < img.height())
          img.setPixel(c, img.height() - 1 - r, rgb);
  }
};

QRgb boxColour(int state) { return state == 0 ? kUnlit : state < 10 ? kRed : kDarkRed; }

// Full draw of a vertical meter: tracks from column `left`, 14 apart.
QImage modelVertical(QSize size, QRgb bg, int left, bool clip, const std::vector<int>& levels,
                     const std::vector<int>& clipStates)
{
  Model m(size, bg);
  const int H = size.height(), c = clip ? 8 : 0;
  for (size_t i = 0; i < levels.size(); ++i) {
    const int L = left + 14 * int(i), v = levels[i];
    m.rect(L, L, 0, H - 1 - c, kDark);
    m.rect(L, L + 10, H - 1 - c, H - 1 - c, kDark);
    m.rect(L + 10, L + 10, 0, H - 1 - c, kLight);
    m.rect(L, L + 10, 0, 0, kLight);
    if (clip) {
      m.rect(L + 10, L + 10, H - 6, H - 1, kLight);
      m.rect(L, L + 10, H - 6, H - 6, kLight);
      m.rect(L, L, H - 6, H - 1, kDark);
      m.rect(L, L + 10, H - 1, H - 1, kDark);
    }
    m.rect(L + 1, L + 9, v + 1, H - 2 - c, kUnlit);
    if (clip)
      m.rect(L + 1, L + 9, H - 5, H - 2, boxColour(clipStates[i]));
    m.rect(L + 1, L + 9, 1, v + 1, kGreen);
  }
  return m.img;
}

// Full draw of a horizontal meter: tracks from y-up row `bottom`, 14 apart.
QImage modelHorizontal(QSize size, QRgb bg, int bottom, bool clip, const std::vector<int>& levels,
                       const std::vector<int>& clipStates)
{
  Model m(size, bg);
  const int W = size.width(), c = clip ? 8 : 0;
  for (size_t i = 0; i < levels.size(); ++i) {
    const int B = bottom + 14 * int(i), v = levels[i];
    m.rect(0, 0, B, B + 10, kDark);
    m.rect(0, W - 1 - c, B + 10, B + 10, kDark);
    m.rect(W - 1 - c, W - 1 - c, B, B + 10, kLight);
    m.rect(0, W - 1 - c, B, B, kLight);
    if (clip) {
      m.rect(W - 1, W - 1, B, B + 10, kLight);
      m.rect(W - 6, W - 1, B, B, kLight);
      m.rect(W - 6, W - 6, B, B + 10, kDark);
      m.rect(W - 6, W - 1, B + 10, B + 10, kDark);
    }
    m.rect(v + 1, W - 2 - c, B + 1, B + 9, kUnlit);
    if (clip)
      m.rect(W - 5, W - 2, B + 1, B + 9, boxColour(clipStates[i]));
    m.rect(1, v + 1, B + 1, B + 9, kGreen);
  }
  return m.img;
}

// First differing pixel, as text, or "" when the images match.
std::string firstDifference(const QImage& got, const QImage& want)
{
  if (got.size() != want.size())
    return "size differs";
  for (int y = 0; y < got.height(); ++y)
    for (int x = 0; x < got.width(); ++x)
      if ((got.pixel(x, y) & 0xFFFFFF) != (want.pixel(x, y) & 0xFFFFFF))
        return "pixel (" + std::to_string(x) + ", y-up row " +
               std::to_string(got.height() - 1 - y) + "): got " +
               QColor(got.pixel(x, y)).name().toStdString() + ", want " +
               QColor(want.pixel(x, y)).name().toStdString();
  return "";
}

QRgb windowColour(const QWidget& w) { return w.palette().color(QPalette::Window).rgb() & 0xFFFFFF; }

std::vector<int> positions(const MeteringView& v, int which)
{
  std::vector<int> out;
  for (int i = 0; i < v.numChannels(); ++i)
    out.push_back(int(v.meterValue(2 * i + which)));
  return out;
}

std::vector<int> clipStates(const MeteringView& v)
{
  std::vector<int> out;
  for (int i = 0; i < v.numChannels(); ++i)
    out.push_back(v.clipValue(i));
  return out;
}

} // namespace

// --- scale -------------------------------------------------------------------------------

TEST(MeterScale, DefaultsAndBothFormsKeptInStep)
{
  MeteringView v;
  EXPECT_EQ(v.minValue(), 0.0);
  EXPECT_TRUE(std::isinf(v.minDB()) && v.minDB() < 0);
  EXPECT_EQ(v.maxValue(), 1.0);
  EXPECT_EQ(v.maxDB(), 0.0);
  EXPECT_EQ(v.numChannels(), 0);
  EXPECT_FALSE(v.hasClipIndicator());
  EXPECT_FALSE(v.drawsMetersOnly());
  EXPECT_EQ(v.firstTrackOffset(), 0.0f);

  v.setMaxDB(6.0);
  EXPECT_NEAR(v.maxValue(), 1.99526, 1e-5);
  v.setMinValue(0.1);
  EXPECT_NEAR(v.minDB(), -20.0, 1e-12);
  v.setMaxValue(0.5);
  EXPECT_NEAR(v.maxDB(), -6.0206, 1e-4);
  v.setMinDB(-40.0);
  EXPECT_NEAR(v.minValue(), 0.01, 1e-12);
}

TEST(MeterScale, OnlyARealChangeForcesAFullDraw)
{
  MeteringView v;
  v.resize(20, 100);
  v.setNumChannels(1);
  setLevels(v, {-6, -3});
  ASSERT_TRUE(v.drawsMetersOnly());
  const float before = v.meterValue(0);

  v.setMaxValue(1.0); // unchanged
  v.setMinDB(v.minDB());
  v.setHasClipIndicator(false);
  EXPECT_TRUE(v.drawsMetersOnly());

  v.setMaxDB(-6.0); // changed: full draw next, positions stay until the next update
  EXPECT_FALSE(v.drawsMetersOnly());
  EXPECT_EQ(v.meterValue(0), before);

  setLevels(v, {-6, -3});
  v.setMaxValue(std::numeric_limits<double>::quiet_NaN()); // NaN is never "the same"
  EXPECT_FALSE(v.drawsMetersOnly());
}

TEST(MeterScale, PixelForValueIsLinearInAmplitude)
{
  MeteringView v;
  EXPECT_FLOAT_EQ(v.pixelForValue(0.5, 200), 100.0f);
  v.setMinValue(0.2);
  v.setMaxValue(0.6);
  EXPECT_FLOAT_EQ(v.pixelForValue(0.4, 200), 100.0f);
  EXPECT_FLOAT_EQ(v.pixelForValue(0.1, 200), -50.0f);
}

// --- channel count and layout ------------------------------------------------------------

TEST(MeterLayout, NewCountZeroesAndCentresSameCountChangesNothing)
{
  MeteringView v;
  v.resize(100, 80);
  v.setHasClipIndicator(true);
  v.setNumChannels(3);
  EXPECT_EQ(v.firstTrackOffset(), std::floor((100 - (14 * 3 - 3)) * 0.5));
  setLevels(v, {-6, 3, -6, -6, -12, -12});
  ASSERT_EQ(v.clipValue(0), 1);
  ASSERT_GT(v.meterValue(0), 0.0f);

  v.resize(60, 80); // the layout is set by setNumChannels only
  v.setNumChannels(3);
  EXPECT_EQ(v.firstTrackOffset(), std::floor((100 - (14 * 3 - 3)) * 0.5));
  EXPECT_EQ(v.clipValue(0), 1);
  EXPECT_GT(v.meterValue(0), 0.0f);
  EXPECT_TRUE(v.drawsMetersOnly());

  v.setNumChannels(2);
  EXPECT_EQ(v.firstTrackOffset(), std::floor((60 - (14 * 2 - 3)) * 0.5));
  EXPECT_FALSE(v.drawsMetersOnly());
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(v.meterValue(k), 0.0f);
    EXPECT_EQ(v.oldMeterValue(k), 0.0f);
  }
  EXPECT_EQ(v.clipValue(0), 0);
  EXPECT_EQ(v.clipValue(1), 0);

  v.setNumChannels(-4);
  EXPECT_EQ(v.numChannels(), 0);
}

TEST(MeterLayout, HorizontalCentresVertically)
{
  HorizontalMeteringView one;
  one.resize(120, 11);
  one.setNumChannels(1);
  EXPECT_EQ(one.firstTrackOffset(), 0.0f); // the track fills the height

  HorizontalMeteringView three;
  three.resize(120, 60);
  three.setNumChannels(3);
  EXPECT_EQ(three.firstTrackOffset(), std::floor((60 - (14 * 3 - 3)) * 0.5));
}

// --- level update ------------------------------------------------------------------------

struct LevelCase {
  const char* name;
  double dB;
};

class MeterLevels : public ::testing::TestWithParam<LevelCase> {};

// Bar length 1000 so that -60 dB still lands on a pixel of its own.
TEST_P(MeterLevels, PositionFollowsTheAmplitudeAndLightsTheBar)
{
  const double dB = GetParam().dB;
  for (bool horizontal : {false, true}) {
    for (bool clip : {false, true}) {
      SCOPED_TRACE(std::string(horizontal ? "horizontal" : "vertical") +
                   (clip ? ", clip box" : ", no clip box"));
      std::unique_ptr<MeteringView> v;
      if (horizontal)
        v = std::make_unique<HorizontalMeteringView>();
      else
        v = std::make_unique<MeteringView>();
      v->resize(horizontal ? QSize(1000, 11) : QSize(11, 1000));
      v->setHasClipIndicator(clip);
      v->setNumChannels(1);
      setLevels(*v, {float(dB), float(dB)});
      const int p = expectedPosition(dB, 1000, clip);
      EXPECT_EQ(v->meterValue(0), float(p));
      EXPECT_EQ(v->meterValue(1), float(p));
      EXPECT_EQ(v->clipValue(0), clip && dB > 0 ? 1 : 0);

      // Lit up to p + 1, unlit from p + 2 up to the bar's end.
      const QImage img = renderFull(*v);
      const auto along = [&](int pos) { return horizontal ? at(img, pos, 5) : at(img, 5, pos); };
      EXPECT_EQ(along(1), kGreen);
      EXPECT_EQ(along(p + 1), kGreen);
      if (p + 2 <= 1000 - 2 - (clip ? 8 : 0)) {
        EXPECT_EQ(along(p + 2), kUnlit);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, MeterLevels,
    ::testing::Values(LevelCase{"MinusInfinity", -std::numeric_limits<double>::infinity()},
                      LevelCase{"LowestFloat", -3.4028234663852886e38}, LevelCase{"Minus60", -60.0},
                      LevelCase{"Minus6", -6.0}, LevelCase{"Zero", 0.0}, LevelCase{"Plus3", 3.0}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(MeterLevels, TableValuesLandWhereTheFormulaSays)
{
  // The formula worked by hand for a 1000-unit bar with the clip box.
  MeteringView v;
  v.resize(11, 1000);
  v.setHasClipIndicator(true);
  v.setNumChannels(1);
  const struct {
    float dB;
    int pos;
  } table[] = {
      {-std::numeric_limits<float>::infinity(), 0}, {-60, 1}, {-6, 501}, {0, 990}, {3, 990}};
  for (const auto& row : table) {
    setLevels(v, {row.dB, row.dB});
    EXPECT_EQ(v.meterValue(0), float(row.pos)) << row.dB << " dB";
  }
}

TEST(MeterLevels, ClipRuleAndLimits)
{
  MeteringView v;
  v.resize(40, 200);
  v.setNumChannels(2);

  // Indicator off: the bar stops at H - 2 and nothing latches.
  setLevels(v, {6, 6, -6, -6});
  EXPECT_EQ(v.meterValue(0), 198.0f);
  EXPECT_EQ(v.clipValue(0), 0);

  // Indicator on: limit H - 10; either value of a channel latches that channel only.
  v.setHasClipIndicator(true);
  setLevels(v, {-6, 1, -6, -6});
  EXPECT_EQ(v.meterValue(1), 190.0f);
  EXPECT_EQ(v.clipValue(0), 1);
  EXPECT_EQ(v.clipValue(1), 0);
  setLevels(v, {-6, -6, 2, -20});
  EXPECT_EQ(v.clipValue(1), 1);

  // Exactly full scale is not a clip; the threshold follows maxValue.
  MeteringView w;
  w.resize(20, 200);
  w.setHasClipIndicator(true);
  w.setNumChannels(1);
  setLevels(w, {0, 0});
  EXPECT_EQ(w.clipValue(0), 0);
  w.setMaxDB(-12);
  setLevels(w, {-10, -20});
  EXPECT_EQ(w.clipValue(0), 1);
  EXPECT_EQ(w.meterValue(0), 190.0f);

  // A degenerate scale (max == min) clamps instead of converting NaN or infinity: 0 / 0
  // and NaN go to 0, anything above the scale to the limit.
  w.setMaxValue(0.0);
  setLevels(w, {-std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()});
  EXPECT_EQ(w.meterValue(0), 0.0f);
  EXPECT_EQ(w.meterValue(1), 0.0f);
  setLevels(w, {-6, -6});
  EXPECT_EQ(w.meterValue(0), 190.0f);
}

TEST(MeterLevels, HorizontalLimitsUseTheWidth)
{
  HorizontalMeteringView v;
  v.resize(150, 11);
  v.setNumChannels(1);
  setLevels(v, {10, 10});
  EXPECT_EQ(v.meterValue(0), 148.0f);
  v.setHasClipIndicator(true);
  setLevels(v, {10, -6});
  EXPECT_EQ(v.meterValue(0), 140.0f);
  EXPECT_EQ(v.meterValue(1), float(expectedPosition(-6, 150, true)));
  EXPECT_EQ(v.clipValue(0), 1);
}

// --- full draw ---------------------------------------------------------------------------

TEST(MeterFullDraw, VerticalMatchesTheLayoutModel)
{
  for (bool clip : {false, true}) {
    SCOPED_TRACE(clip ? "clip box" : "no clip box");
    MeteringView v;
    v.resize(57, 120);
    v.setHasClipIndicator(clip);
    v.setNumChannels(3);
    setLevels(v, {-6, -3, -40, -20, 0, 3});
    const QImage img = renderFull(v);
    const int left = int(std::floor((57 - 39) * 0.5));
    EXPECT_EQ(firstDifference(img, modelVertical(v.size(), windowColour(v), left, clip,
                                                 positions(v, 0), clipStates(v))),
              "");
    EXPECT_FALSE(v.drawsMetersOnly());

    // A few landmarks by name, for a readable failure.
    const int H = 120, c = clip ? 8 : 0;
    EXPECT_EQ(at(img, left, 50), kDark);            // left edge
    EXPECT_EQ(at(img, left + 10, 50), kLight);      // right edge
    EXPECT_EQ(at(img, left + 5, H - 1 - c), kDark); // top edge
    EXPECT_EQ(at(img, left + 5, 0), kLight);        // bottom edge
    EXPECT_EQ(at(img, left - 1, 50), windowColour(v));
    if (clip) {
      EXPECT_EQ(at(img, left + 5, H - 3), kUnlit);          // box, no clip on channel 1
      EXPECT_EQ(at(img, left + 28 + 5, H - 3), kRed);       // channel 3 clipped
      EXPECT_EQ(at(img, left + 5, H - 8), windowColour(v)); // gap below the box
    }
  }
}

TEST(MeterFullDraw, HorizontalMatchesTheLayoutModel)
{
  for (bool clip : {false, true}) {
    SCOPED_TRACE(clip ? "clip box" : "no clip box");
    HorizontalMeteringView v;
    v.resize(130, 50);
    v.setHasClipIndicator(clip);
    v.setNumChannels(3);
    setLevels(v, {-6, -3, 3, 3, -60, -20});
    const QImage img = renderFull(v);
    const int bottom = int(std::floor((50 - 39) * 0.5));
    EXPECT_EQ(firstDifference(img, modelHorizontal(v.size(), windowColour(v), bottom, clip,
                                                   positions(v, 0), clipStates(v))),
              "");
    if (clip) {
      // The lit part of the clipped track reaches x = W - 9 and no further.
      EXPECT_EQ(at(img, 130 - 9, bottom + 14 + 5), kGreen);
      EXPECT_EQ(at(img, 130 - 8, bottom + 14 + 5), windowColour(v));
      EXPECT_EQ(at(img, 130 - 3, bottom + 14 + 5), kRed);
    }
  }
}

TEST(MeterFullDraw, NoChannelsPaintsNoTrackAndClearsTheFlag)
{
  MeteringView v;
  v.resize(30, 40);
  v.setDirty(false);
  ASSERT_TRUE(v.drawsMetersOnly());
  const QImage img = renderFull(v);
  EXPECT_EQ(firstDifference(img, Model(v.size(), windowColour(v)).img), "");
  EXPECT_FALSE(v.drawsMetersOnly());
}

// --- incremental draw --------------------------------------------------------------------

TEST(MeterIncremental, RiseFallAndPeakLine)
{
  MeteringView v;
  v.resize(11, 200);
  v.setHasClipIndicator(true);
  v.setNumChannels(1);
  QImage img = renderFull(v); // level 0
  const int L = 0;

  // A rise from 0 paints green from row 1; the new peak line in grey 0.8.
  setLevels(v, {-6, -3}); // 100 and 141
  ASSERT_EQ(v.meterValue(0), 100.0f);
  ASSERT_EQ(v.meterValue(1), 141.0f);
  renderPending(v, img);
  EXPECT_FALSE(v.drawsMetersOnly());
  for (int r = 1; r <= 100; ++r)
    ASSERT_EQ(at(img, L + 5, r), kGreen) << "row " << r;
  EXPECT_EQ(at(img, L + 5, 141), kPeak);
  EXPECT_EQ(at(img, L + 1, 141), kPeak);
  EXPECT_EQ(at(img, L + 9, 141), kPeak);
  EXPECT_EQ(at(img, L, 141), kDark); // the line stays inside the bevel
  EXPECT_EQ(at(img, L + 10, 141), kLight);

  // Peak moves: the old line is erased to grey 0.4. A fall repaints from nL + 1 to oL.
  setLevels(v, {-12, -6}); // 50 and 100
  renderPending(v, img);
  EXPECT_EQ(at(img, L + 5, 141), kUnlit);
  EXPECT_EQ(at(img, L + 5, 100), kPeak);
  for (int r = 51; r <= 99; ++r)
    ASSERT_EQ(at(img, L + 5, r), kUnlit) << "row " << r;
  EXPECT_EQ(at(img, L + 5, 50), kGreen);

  // A fall to 0 repaints the column from 1 upwards.
  setLevels(v, {-400, -400});
  renderPending(v, img);
  for (int r = 1; r <= 50; ++r)
    ASSERT_EQ(at(img, L + 5, r), kUnlit) << "row " << r;
  EXPECT_EQ(at(img, L + 5, 0), kPeak); // the peak line at position 0 sits on the bottom edge
}

TEST(MeterIncremental, HorizontalRiseFallAndPeakLine)
{
  HorizontalMeteringView v;
  v.resize(200, 25);
  v.setNumChannels(1);
  const int B = int(std::floor((25 - 11) * 0.5));
  QImage img = renderFull(v);
  setLevels(v, {-6, -3}); // 100 and 141
  renderPending(v, img);
  EXPECT_EQ(at(img, 1, B + 5), kGreen);
  EXPECT_EQ(at(img, 99, B + 1), kGreen);
  EXPECT_EQ(at(img, 99, B + 9), kGreen);
  EXPECT_EQ(at(img, 141, B + 1), kPeak);
  EXPECT_EQ(at(img, 141, B + 9), kPeak);
  EXPECT_EQ(at(img, 141, B), kLight);
  EXPECT_EQ(at(img, 141, B + 10), kDark);
  setLevels(v, {-12, -12}); // 50 and 50
  renderPending(v, img);
  EXPECT_EQ(at(img, 141, B + 5), kUnlit);
  EXPECT_EQ(at(img, 75, B + 5), kUnlit);
  EXPECT_EQ(at(img, 50, B + 5), kPeak);
  EXPECT_EQ(at(img, 49, B + 5), kGreen);
}

// Two updates before one draw: the draw starts from what is on screen, so a level that
// rises and then holds is still shown.
TEST(MeterIncremental, TwoUpdatesBeforeADrawStillShowTheLevel)
{
  MeteringView v;
  v.resize(11, 200);
  v.setNumChannels(1);
  QImage img = renderFull(v);
  setLevels(v, {-6, -6});
  setLevels(v, {-6, -6});
  EXPECT_EQ(v.oldMeterValue(0), 0.0f);
  renderPending(v, img);
  EXPECT_EQ(at(img, 5, 50), kGreen);
  EXPECT_EQ(at(img, 5, 100), kPeak);
  // Drawn now: the next update starts from there.
  setLevels(v, {-12, -6});
  EXPECT_EQ(v.oldMeterValue(0), 100.0f);
}

// Bright red for nine incremental draws, then dark red until a click; a new clip restarts.
TEST(MeterClipBox, StateSequenceInBothOrientations)
{
  for (bool horizontal : {false, true}) {
    SCOPED_TRACE(horizontal ? "horizontal" : "vertical");
    std::unique_ptr<MeteringView> v;
    if (horizontal)
      v = std::make_unique<HorizontalMeteringView>();
    else
      v = std::make_unique<MeteringView>();
    v->resize(horizontal ? QSize(120, 11) : QSize(11, 120));
    v->setHasClipIndicator(true);
    v->setNumChannels(1);
    const auto box = [&](const QImage& img) {
      return horizontal ? at(img, 120 - 3, 5) : at(img, 5, 120 - 3);
    };
    const auto peak = [&](const QImage& img, int p) {
      return horizontal ? at(img, p, 5) : at(img, 5, p);
    };
    QImage img = renderFull(*v);
    ASSERT_EQ(box(img), kUnlit);

    setLevels(*v, {-6, 3});
    ASSERT_EQ(v->clipValue(0), 1);
    renderPending(*v, img);
    EXPECT_EQ(box(img), kRed);
    EXPECT_EQ(peak(img, 110), kRed); // the peak line of the clipping update is red
    EXPECT_EQ(v->clipValue(0), 2);

    for (int draw = 2; draw <= 9; ++draw) {
      setLevels(*v, {-6, -6}); // steady, no new clip
      renderPending(*v, img);
      EXPECT_EQ(box(img), kRed) << "draw " << draw;
      EXPECT_EQ(v->clipValue(0), draw + 1);
      renderFull(*v); // full draws don't count
      EXPECT_EQ(v->clipValue(0), draw + 1);
    }
    EXPECT_EQ(peak(img, 110), kUnlit);

    setLevels(*v, {-6, -6});
    renderPending(*v, img);
    EXPECT_EQ(box(img), kDarkRed);
    EXPECT_EQ(v->clipValue(0), 11);
    for (int draw = 0; draw < 3; ++draw) {
      setLevels(*v, {-6, -6});
      renderPending(*v, img);
      EXPECT_EQ(box(img), kDarkRed);
      EXPECT_EQ(v->clipValue(0), 11);
    }
    EXPECT_EQ(box(renderFull(*v)), kDarkRed);

    setLevels(*v, {4, -6}); // a new clip, through the average this time
    EXPECT_EQ(v->clipValue(0), 1);
    img = renderFull(*v);
    EXPECT_EQ(box(img), kRed);
  }
}
