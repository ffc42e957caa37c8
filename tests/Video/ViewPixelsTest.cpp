// The preview view's pixels after a display pass, checked on rendered images.
#include <QApplication>
#include <QPainter>
#include <QScreen>
#include <QWindow>
#include <gtest/gtest.h>

#include "SampleCIView.h"
#include "TestSupport.h"

namespace {

// 640 x 480, one colour per quadrant as the picture is seen (top-left red, top-right
// green, bottom-left blue, bottom-right yellow).
CIImageRef quadrantImage()
{
  QImage img(640, 480, QImage::Format_RGB32);
  QPainter p(&img);
  p.fillRect(0, 0, 320, 240, Qt::red);
  p.fillRect(320, 0, 320, 240, Qt::green);
  p.fillRect(0, 240, 320, 240, Qt::blue);
  p.fillRect(320, 240, 320, 240, Qt::yellow);
  return CIImage::imageWithQImage(img);
}

const QRgb kTransparent = qRgba(0, 0, 0, 0);
const QRgb kMagenta = qRgba(255, 0, 255, 255);

QImage pass(SampleCIView& view, const CGRect& dirty, bool toScreen)
{
  QImage out(view.size(), QImage::Format_ARGB32);
  out.fill(kMagenta);
  QPainter p(&out);
  view.drawRect(p, dirty, toScreen);
  return out;
}

struct PixelCase {
  const char* what;
  int x, y; // Qt coordinates of the 800 x 600 view
  QRgb expected;
};

TEST(SampleCIViewPixels, ScreenPassDrawsOneToOneThenCleanApertureStretchedLowerLeft)
{
  SampleCIView view(CGRectMake(0, 0, 800, 600));
  view.resize(800, 600);
  view.setImage(quadrantImage());
  view.setCleanRect(CGRectMake(0, 0, 640, 480));
  const QImage img = pass(view, view.bounds(), true);
  const PixelCase cases[] = {
      {"outside the image, right", 700, 300, kTransparent},
      {"above the image", 100, 50, kTransparent},
      {"1:1 top-left quadrant, above the stretch", 100, 200, qRgb(255, 0, 0)},
      {"1:1 top-right quadrant, above the stretch", 500, 200, qRgb(0, 255, 0)},
      {"1:1 bottom-right quadrant, right of the stretch", 500, 500, qRgb(255, 255, 0)},
      {"stretch: top-right quadrant lands at x 200..399", 250, 350, qRgb(0, 255, 0)},
      {"stretch: bottom-right quadrant", 300, 500, qRgb(255, 255, 0)},
      {"stretch: bottom-left quadrant", 100, 560, qRgb(0, 0, 255)},
      {"stretch: top-left quadrant", 100, 320, qRgb(255, 0, 0)},
      {"stretch ends at x 400 (1:1 blue beyond)", 405, 500, qRgb(255, 255, 0)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(img.pixel(c.x, c.y), c.expected) << c.what;
  // The stretch edges: x 399 is still the stretch's right half, row 299 above it is 1:1.
  EXPECT_EQ(img.pixel(399, 320), qRgb(0, 255, 0));
  EXPECT_EQ(img.pixel(250, 299), qRgb(255, 0, 0));
}

TEST(SampleCIViewPixels, CleanApertureIsTheSourceOfTheStretch)
{
  SampleCIView view(CGRectMake(0, 0, 800, 600));
  view.resize(800, 600);
  view.setImage(quadrantImage());
  // The lower-left quarter of the picture (origin at the lower left): the blue quadrant.
  view.setCleanRect(CGRectMake(0, 0, 320, 240));
  view.setDisplaySize({1234, 567}); // recorded only
  const QImage img = pass(view, view.bounds(), true);
  for (auto [x, y] : {std::pair{10, 310}, {390, 310}, {10, 590}, {390, 590}, {300, 350}})
    EXPECT_EQ(img.pixel(x, y), qRgb(0, 0, 255)) << x << "," << y;
  EXPECT_EQ(img.pixel(500, 200), qRgb(0, 255, 0)); // the 1:1 draw is unchanged
}

TEST(SampleCIViewPixels, NoImageClearsTheDirtyAreaOnly)
{
  SampleCIView view(CGRectMake(0, 0, 800, 600));
  view.resize(800, 600);
  // Dirty: x 100..299, y (from the bottom) 50..149 -> Qt rows 450..549.
  const QImage img = pass(view, CGRectMake(100, 50, 200, 100), true);
  EXPECT_EQ(img.pixel(150, 500), kTransparent);
  EXPECT_EQ(img.pixel(299, 450), kTransparent);
  EXPECT_EQ(img.pixel(99, 500), kMagenta);
  EXPECT_EQ(img.pixel(150, 449), kMagenta);
  EXPECT_EQ(img.pixel(150, 550), kMagenta);
}

TEST(SampleCIViewPixels, DirtyPassLimitsBothDrawsToTheDirtyArea)
{
  SampleCIView view(CGRectMake(0, 0, 800, 600));
  view.resize(800, 600);
  view.setImage(quadrantImage());
  view.setCleanRect(CGRectMake(0, 0, 640, 480));
  // Fractional edges are widened to whole numbers: x 200..260, Qt rows 490..549.
  const QImage img = pass(view, CGRectMake(200.5f, 50.2f, 59.1f, 59.5f), true);
  EXPECT_EQ(img.pixel(230, 520), qRgb(255, 255, 0)); // stretch, bottom-right quadrant
  EXPECT_EQ(img.pixel(199, 520), kMagenta);
  EXPECT_EQ(img.pixel(261, 520), kMagenta);
  EXPECT_EQ(img.pixel(230, 489), kMagenta);
}

TEST(SampleCIViewPixels, PrintingPassDrawsTheDirtyAreaOfTheImageAtItsOwnSize)
{
  SampleCIView view(CGRectMake(0, 0, 800, 600));
  view.resize(800, 600);
  view.setImage(quadrantImage());
  view.setCleanRect(CGRectMake(0, 0, 640, 480));
  const QImage img = pass(view, view.bounds(), false);
  EXPECT_EQ(img.pixel(300, 500), qRgb(0, 0, 255)); // 1:1 only: no stretch
  EXPECT_EQ(img.pixel(700, 300), kMagenta);        // nothing cleared
  EXPECT_EQ(img.pixel(100, 200), qRgb(255, 0, 0));
  EXPECT_EQ(view.matrixUpdates(), 0u);

  SampleCIView empty(CGRectMake(0, 0, 100, 100));
  empty.resize(100, 100);
  const QImage none = pass(empty, empty.bounds(), false);
  EXPECT_EQ(none.pixel(50, 50), kMagenta);
}

TEST(SampleCIViewPixels, RenderingIntoAnImageTakesThePrintingPath)
{
  QWidget window;
  window.resize(800, 600);
  auto* view = new SampleCIView(CGRectMake(0, 0, 800, 600), &window);
  view->setImage(quadrantImage());
  view->setCleanRect(CGRectMake(0, 0, 640, 480));
  QImage out(800, 600, QImage::Format_ARGB32);
  out.fill(kMagenta);
  view->render(&out, QPoint(), QRegion(), QWidget::DrawChildren);
  EXPECT_EQ(out.pixel(300, 500), qRgb(0, 0, 255));
  EXPECT_EQ(out.pixel(700, 300), kMagenta);
}

TEST(SampleCIViewPixels, OnScreenPassShowsTheStretchInTheWindow)
{
  QWidget window;
  window.resize(800, 600);
  auto* view = new SampleCIView(CGRectMake(0, 0, 800, 600), &window);
  view->setImage(quadrantImage());
  view->setCleanRect(CGRectMake(0, 0, 640, 480));
  window.show();
  ASSERT_TRUE(kvtest::spinUntil([&] { return view->displayPasses() > 0; }, 5000));
  QScreen* screen = window.screen();
  ASSERT_NE(screen, nullptr);
  const QImage shot = screen->grabWindow(window.winId()).toImage();
  if (shot.size() != QSize(800, 600))
    GTEST_SKIP() << "this platform plugin cannot grab windows";
  EXPECT_EQ(shot.pixel(300, 500), qRgb(255, 255, 0)); // the stretch, not the 1:1 blue
  EXPECT_EQ(shot.pixel(500, 200) & 0xffffff, qRgb(0, 255, 0) & 0xffffff);
  EXPECT_EQ(qRed(shot.pixel(700, 300)) + qGreen(shot.pixel(700, 300)) + qBlue(shot.pixel(700, 300)),
            0); // cleared to (transparent) black
}

TEST(SampleCIViewState, SetImageMarksWhatNeedsDisplay)
{
  SampleCIView view(CGRectMake(0, 0, 800, 600));
  view.resize(800, 600);
  const CIImageRef a = quadrantImage();
  view.setImage(a);
  EXPECT_EQ(view.pendingDirty(), view.rect());
  EXPECT_EQ(view.image(), a);

  // The same image again asks for nothing.
  (void)pass(view, view.bounds(), true);
  ASSERT_TRUE(view.pendingDirty().isEmpty());
  view.setImage(a);
  EXPECT_TRUE(view.pendingDirty().isEmpty());

  // A finite rectangle marks only that (origin lower left: y 500..599 is Qt rows 0..99).
  view.setImage(quadrantImage(), CGRectMake(10, 500, 50, 100));
  EXPECT_EQ(view.pendingDirty(), QRect(10, 0, 50, 100));
}

TEST(SampleCIViewState, MatricesFollowTheBoundsLazily)
{
  struct CountingView : SampleCIView {
    using SampleCIView::SampleCIView;
    std::vector<CGRect> seen;
    void viewBoundsDidChange(const CGRect& b) override { seen.push_back(b); }
  } view(CGRectMake(0, 0, 320, 240));
  view.resize(320, 240);
  (void)pass(view, view.bounds(), true);
  (void)pass(view, view.bounds(), true);
  ASSERT_EQ(view.seen.size(), 1u);
  EXPECT_EQ(view.seen[0], CGRectMake(0, 0, 320, 240));
  view.resize(640, 480);
  EXPECT_EQ(view.lastBounds(), CGRectMake(0, 0, 320, 240)); // only a pass updates them
  (void)pass(view, view.bounds(), true);
  ASSERT_EQ(view.seen.size(), 2u);
  EXPECT_EQ(view.lastBounds(), CGRectMake(0, 0, 640, 480));
}

TEST(SampleCIViewState, OneSharedDefaultPixelFormat)
{
  const auto& a = SampleCIView::defaultPixelFormat();
  const auto& b = SampleCIView::defaultPixelFormat();
  EXPECT_EQ(&a, &b);
  EXPECT_EQ(a.attributes, (std::vector<uint32_t>{73, 72, 8, 32, 0}));
}

} // namespace

namespace {

TEST(SampleCIViewPixels, ATranslucentImageIsDrawnOverTheClearedArea)
{
  QImage img(640, 480, QImage::Format_ARGB32_Premultiplied);
  img.fill(qRgba(128, 0, 0, 128)); // half-transparent red, premultiplied
  SampleCIView view(CGRectMake(0, 0, 800, 600));
  view.resize(800, 600);
  view.setImage(CIImage::imageWithQImage(img));
  view.setCleanRect(CGRectMake(0, 0, 640, 480));
  QImage out(800, 600, QImage::Format_ARGB32_Premultiplied);
  out.fill(qRgba(0, 0, 255, 255));
  QPainter p(&out);
  view.drawRect(p, view.bounds(), true);
  p.end();
  // Outside both draws: cleared, the blue below gone.
  EXPECT_EQ(out.pixel(700, 300), qRgba(0, 0, 0, 0));
  // 1:1 only: the image over transparent black.
  const QRgb one = out.pixel(500, 200);
  EXPECT_NEAR(qAlpha(one), 128, 2);
  EXPECT_EQ(qBlue(one), 0);
  // Inside the stretch the image lies over itself: alpha builds up, still no blue.
  const QRgb two = out.pixel(100, 500);
  EXPECT_NEAR(qAlpha(two), 192, 3);
  EXPECT_EQ(qBlue(two), 0);
}

} // namespace
