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

// Neither value is a quadrant colour, so a sampled pixel tells three outcomes apart: transparent
// was cleared, magenta was never touched, and anything else was drawn.
const QRgb kTransparent = qRgba(0, 0, 0, 0);
const QRgb kMagenta = qRgba(255, 0, 255, 255);

// Calls drawRect directly on a magenta canvas of the view's size, so no window or event loop is
// involved. The dirty rectangle has its origin at the lower left, while the returned image is read
// in Qt coordinates with row 0 at the top. toScreen chooses between the fitted screen path and the
// 1:1 printing path.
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

// The picture's aspect decides where it lands: fitted, centred, bars of transparent black.
TEST(SampleCIViewPixels, ScreenPassDrawsTheCleanApertureOnceFittedWithItsAspect)
{
  // The tighter side sets the scale. 1280 x 720 in 800 x 600 scales by 800/1280 = 0.625 to 800 x
  // 450, leaving (600 - 450) / 2 = 75 rows above and below. The anamorphic row shows that the
  // display size wins over the stored one: 720 x 480 stretched by its own aspect to 854 wide would
  // be about 569 high, not 480.
  struct Case {
    const char* what;
    int imageW, imageH; // the frame, its clean aperture the whole of it
    CGSize display;     // what the track hands over ({0, 0}: none)
    int viewW, viewH;
    QRect picture; // where the picture must land, Qt coordinates
  } cases[] = {
      {"4:3 in a wider view: bars left and right",
       640,
       480,
       {640, 480},
       1000,
       600,
       {100, 0, 800, 600}},
      {"16:9 in a 4:3 view: bars above and below",
       1280,
       720,
       {1280, 720},
       800,
       600,
       {0, 75, 800, 450}},
      {"16:9 with no display size: the aperture's own aspect",
       1280,
       720,
       {0, 0},
       800,
       600,
       {0, 75, 800, 450}},
      {"anamorphic 720 x 480 shown 16:9", 720, 480, {854, 480}, 854, 600, {0, 60, 854, 480}},
      {"same aspect: the whole view", 640, 480, {640, 480}, 400, 300, {0, 0, 400, 300}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    QImage frame(k.imageW, k.imageH, QImage::Format_RGB32);
    QPainter fp(&frame);
    fp.fillRect(0, 0, k.imageW / 2, k.imageH / 2, Qt::red);
    // The right and lower parts take what the integer division leaves over, so an odd frame size
    // would still be filled to its edges.
    fp.fillRect(k.imageW / 2, 0, k.imageW - k.imageW / 2, k.imageH / 2, Qt::green);
    fp.fillRect(0, k.imageH / 2, k.imageW / 2, k.imageH - k.imageH / 2, Qt::blue);
    fp.fillRect(k.imageW / 2, k.imageH / 2, k.imageW - k.imageW / 2, k.imageH - k.imageH / 2,
                Qt::yellow);
    // Painting has to be finished before the frame is handed on as the view's image.
    fp.end();
    SampleCIView view(CGRectMake(0, 0, float(k.viewW), float(k.viewH)));
    view.resize(k.viewW, k.viewH);
    view.setImage(CIImage::imageWithQImage(frame));
    view.setCleanRect(CGRectMake(0, 0, float(k.imageW), float(k.imageH)));
    view.setDisplaySize(k.display);
    const QImage img = pass(view, view.bounds(), true);
    const QRect r = k.picture;
    // A quarter in from each edge is about the middle of a quadrant, well away from the seams and
    // borders where scaling may blend colours.
    const int dx = r.width() / 4, dy = r.height() / 4;
    EXPECT_EQ(img.pixel(r.left() + dx, r.top() + dy), qRgb(255, 0, 0)) << "top left";
    EXPECT_EQ(img.pixel(r.right() - dx, r.top() + dy), qRgb(0, 255, 0)) << "top right";
    EXPECT_EQ(img.pixel(r.left() + dx, r.bottom() - dy), qRgb(0, 0, 255)) << "bottom left";
    EXPECT_EQ(img.pixel(r.right() - dx, r.bottom() - dy), qRgb(255, 255, 0)) << "bottom right";
    // The picture's own edges are covered; everything outside is transparent black.
    EXPECT_NE(img.pixel(r.left() + 1, r.top() + 1), kTransparent);
    EXPECT_NE(img.pixel(r.right() - 1, r.bottom() - 1), kTransparent);
    // A bar is sampled only where the picture stops short of the view; otherwise the coordinate
    // would lie outside the image. The 2 pixel gap keeps the sample off a blended edge.
    if (r.left() > 0) {
      EXPECT_EQ(img.pixel(r.left() - 2, k.viewH / 2), kTransparent) << "left bar";
    }
    // QRect::right() is the last column inside the rectangle: for a picture at x 100 and 800 wide
    // it is 899, hence the comparison with viewW - 1.
    if (r.right() < k.viewW - 1) {
      EXPECT_EQ(img.pixel(r.right() + 2, k.viewH / 2), kTransparent) << "right bar";
    }
    if (r.top() > 0) {
      EXPECT_EQ(img.pixel(k.viewW / 2, r.top() - 2), kTransparent) << "top bar";
    }
    if (r.bottom() < k.viewH - 1) {
      EXPECT_EQ(img.pixel(k.viewW / 2, r.bottom() + 2), kTransparent) << "bottom bar";
    }
    // The geometry the view reports must agree with the pixels just sampled. toAlignedRect rounds
    // outward, so a fractional result must still cover exactly these whole pixels.
    EXPECT_EQ(view.pictureRect(view.cleanRect()).toAlignedRect(), r);
  }
}

// The picture follows the view's size: after a resize the next pass fits the new bounds.
TEST(SampleCIViewPixels, ThePictureFollowsTheViewsSize)
{
  SampleCIView view(CGRectMake(0, 0, 400, 300));
  view.resize(400, 300);
  view.setImage(quadrantImage());
  view.setCleanRect(CGRectMake(0, 0, 640, 480));
  view.setDisplaySize({640, 480});
  EXPECT_EQ(pass(view, view.bounds(), true).pixel(390, 290), qRgb(255, 255, 0));
  // Nothing but the size changes between the two passes, so the second pass itself has to work out
  // the new fit.
  view.resize(1200, 600);
  const QImage wide = pass(view, view.bounds(), true);
  EXPECT_EQ(wide.pixel(1150, 300), kTransparent); // right bar: 800 x 600 at x 200..999
  EXPECT_EQ(wide.pixel(990, 590), qRgb(255, 255, 0));
  EXPECT_EQ(wide.pixel(210, 10), qRgb(255, 0, 0));
}

TEST(SampleCIViewPixels, CleanApertureIsTheSourceOfThePicture)
{
  SampleCIView view(CGRectMake(0, 0, 800, 600));
  view.resize(800, 600);
  view.setImage(quadrantImage());
  // The lower-left quarter of the picture (origin at the lower left): the blue quadrant.
  view.setCleanRect(CGRectMake(0, 0, 320, 240));
  const QImage img = pass(view, view.bounds(), true);
  // With the whole frame drawn, the top corners would be red and green and the lower right yellow.
  // The lower left is blue either way and proves nothing alone.
  for (auto [x, y] : {std::pair{10, 10}, {790, 10}, {10, 590}, {790, 590}, {400, 300}})
    EXPECT_EQ(img.pixel(x, y), qRgb(0, 0, 255)) << x << "," << y;
}

TEST(SampleCIViewPixels, NoImageClearsTheDirtyAreaOnly)
{
  SampleCIView view(CGRectMake(0, 0, 800, 600));
  view.resize(800, 600);
  // Dirty: x 100..299, y (from the bottom) 50..149 -> Qt rows 450..549.
  const QImage img = pass(view, CGRectMake(100, 50, 200, 100), true);
  // Samples lie inside the area and on its last column and first row; the magenta ones sit one
  // pixel beyond the left, top and bottom edges.
  EXPECT_EQ(img.pixel(150, 500), kTransparent);
  EXPECT_EQ(img.pixel(299, 450), kTransparent);
  EXPECT_EQ(img.pixel(99, 500), kMagenta);
  EXPECT_EQ(img.pixel(150, 449), kMagenta);
  EXPECT_EQ(img.pixel(150, 550), kMagenta);
}

TEST(SampleCIViewPixels, DirtyPassLimitsTheDrawToTheDirtyArea)
{
  // The 4:3 picture fills this 800 x 600 view, so magenta outside the dirty area means the draw
  // was limited there, not that a bar was left.
  SampleCIView view(CGRectMake(0, 0, 800, 600));
  view.resize(800, 600);
  view.setImage(quadrantImage());
  view.setCleanRect(CGRectMake(0, 0, 640, 480));
  // Fractional edges are widened to whole numbers: x 200..260, Qt rows 490..549.
  const QImage img = pass(view, CGRectMake(200.5f, 50.2f, 59.1f, 59.5f), true);
  EXPECT_EQ(img.pixel(230, 520), qRgb(0, 0, 255)); // the picture's bottom-left quadrant
  EXPECT_EQ(img.pixel(199, 520), kMagenta);
  EXPECT_EQ(img.pixel(261, 520), kMagenta);
  EXPECT_EQ(img.pixel(230, 489), kMagenta);
}

// At 1:1 from the lower left, the 640 x 480 image covers x 0..639 and Qt rows 120..599. Pixel
// (700, 300) is the telling one: a fitted picture would make it yellow.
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
  // Printing must leave the on-screen matrices alone, so the update count stays at zero.
  EXPECT_EQ(view.matrixUpdates(), 0u);

  // With no image the printing path leaves the target as it was, whereas the screen path clears
  // the dirty area.
  SampleCIView empty(CGRectMake(0, 0, 100, 100));
  empty.resize(100, 100);
  const QImage none = pass(empty, empty.bounds(), false);
  EXPECT_EQ(none.pixel(50, 50), kMagenta);
}

TEST(SampleCIViewPixels, RenderingIntoAnImageTakesThePrintingPath)
{
  QWidget window;
  window.resize(800, 600);
  // The window is the parent and deletes the view, so the test must not.
  auto* view = new SampleCIView(CGRectMake(0, 0, 800, 600), &window);
  view->setImage(quadrantImage());
  view->setCleanRect(CGRectMake(0, 0, 640, 480));
  QImage out(800, 600, QImage::Format_ARGB32);
  out.fill(kMagenta);
  // DrawChildren alone leaves out the window background, which would otherwise paint over the
  // magenta that the last check relies on.
  view->render(&out, QPoint(), QRegion(), QWidget::DrawChildren);
  EXPECT_EQ(out.pixel(300, 500), qRgb(0, 0, 255));
  EXPECT_EQ(out.pixel(700, 300), kMagenta);
}

TEST(SampleCIViewPixels, OnScreenPassShowsTheFittedPictureInTheWindow)
{
  QWidget window;
  window.resize(800, 600);
  auto* view = new SampleCIView(CGRectMake(0, 0, 800, 600), &window);
  view->setImage(quadrantImage());
  view->setCleanRect(CGRectMake(0, 0, 640, 480));
  window.show();
  // The event loop has to run until the view has really painted; grabbing straight after show()
  // could catch an empty window.
  ASSERT_TRUE(kvtest::spinUntil([&] { return view->displayPasses() > 0; }, 5000));
  QScreen* screen = window.screen();
  ASSERT_NE(screen, nullptr);
  const QImage shot = screen->grabWindow(window.winId()).toImage();
  if (shot.size() != QSize(800, 600))
    GTEST_SKIP() << "this platform plugin cannot grab windows";
  // 4:3 in 800 x 600: the whole window, quadrants as in the frame.
  EXPECT_EQ(shot.pixel(300, 500) & 0xffffff, qRgb(0, 0, 255) & 0xffffff);
  // The mask drops the alpha byte, so only the colours of the grabbed image are compared.
  EXPECT_EQ(shot.pixel(500, 200) & 0xffffff, qRgb(0, 255, 0) & 0xffffff);
  // x 700 lies beyond the 640 columns of an unscaled image, so yellow here shows that the window
  // got the fitted picture.
  EXPECT_EQ(shot.pixel(700, 500) & 0xffffff, qRgb(255, 255, 0) & 0xffffff);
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
  // A pass over the full bounds uses up the pending area; without this the next check could not
  // tell a new request from the old one.
  ASSERT_TRUE(view.pendingDirty().isEmpty());
  view.setImage(a);
  EXPECT_TRUE(view.pendingDirty().isEmpty());

  // A finite rectangle marks only that (origin lower left: y 500..599 is Qt rows 0..99).
  view.setImage(quadrantImage(), CGRectMake(10, 500, 50, 100));
  EXPECT_EQ(view.pendingDirty(), QRect(10, 0, 50, 100));
}

TEST(SampleCIViewState, MatricesFollowTheBoundsLazily)
{
  // Records each call of the bounds hook, so the test can count the updates and see which bounds
  // they carried.
  struct CountingView : SampleCIView {
    using SampleCIView::SampleCIView;
    std::vector<CGRect> seen;
    void viewBoundsDidChange(const CGRect& b) override { seen.push_back(b); }
  } view(CGRectMake(0, 0, 320, 240));
  view.resize(320, 240);
  (void)pass(view, view.bounds(), true);
  (void)pass(view, view.bounds(), true);
  // Two passes with unchanged bounds report only once, on the first.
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
  // Comparing addresses, not contents, proves that both calls return the same object.
  EXPECT_EQ(&a, &b);
  EXPECT_EQ(a.attributes, (std::vector<uint32_t>{73, 72, 8, 32, 0}));
}

} // namespace

namespace {

TEST(SampleCIViewPixels, ATranslucentImageIsDrawnOverTheClearedArea)
{
  QImage img(640, 480, QImage::Format_ARGB32_Premultiplied);
  // Premultiplied colour channels are already scaled by alpha, so 128 at alpha 128 is full red at
  // half opacity.
  img.fill(qRgba(128, 0, 0, 128)); // half-transparent red, premultiplied
  SampleCIView view(CGRectMake(0, 0, 800, 600));
  view.resize(800, 600);
  view.setImage(CIImage::imageWithQImage(img));
  view.setCleanRect(CGRectMake(0, 0, 640, 480));
  // An opaque blue canvas replaces the magenta of pass(), so that whatever shows through the
  // picture can be measured.
  QImage out(800, 600, QImage::Format_ARGB32_Premultiplied);
  out.fill(qRgba(0, 0, 255, 255));
  QPainter p(&out);
  view.drawRect(p, view.bounds(), true);
  p.end();
  // Drawn once over transparent black: half alpha everywhere, the blue below gone.
  for (auto [x, y] : {std::pair{500, 200}, {100, 500}, {700, 300}}) {
    const QRgb px = out.pixel(x, y);
    // Drawing twice would raise alpha to about 128 + 128 * 127/255 = 192, and skipping the clear
    // would leave 255. The tolerance of 2 allows for rounding.
    EXPECT_NEAR(qAlpha(px), 128, 2) << x << "," << y;
    EXPECT_EQ(qBlue(px), 0) << x << "," << y;
  }
}

} // namespace
