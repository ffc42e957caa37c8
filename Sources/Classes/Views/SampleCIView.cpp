#include "SampleCIView.h"

#include <QBackingStore>
#include <QPaintEngine>
#include <QPaintEvent>
#include <QPainter>

#include <cmath>
#include <limits>

namespace {
constexpr float kInfinite = std::numeric_limits<float>::infinity();

bool isInfinite(const CGRect& r) { return std::isinf(r.size.width) || std::isinf(r.size.height); }

CGRect integral(const CGRect& r)
{
  const float x0 = std::floor(r.origin.x), y0 = std::floor(r.origin.y);
  const float x1 = std::ceil(r.origin.x + r.size.width), y1 = std::ceil(r.origin.y + r.size.height);
  return CGRectMake(x0, y0, x1 - x0, y1 - y0);
}

CGRect inset(const CGRect& r, float d)
{
  return CGRectMake(r.origin.x + d, r.origin.y + d, r.size.width - 2 * d, r.size.height - 2 * d);
}

CGRect intersection(const CGRect& a, const CGRect& b)
{
  const float x0 = std::max(a.origin.x, b.origin.x), y0 = std::max(a.origin.y, b.origin.y);
  const float x1 = std::min(a.origin.x + a.size.width, b.origin.x + b.size.width);
  const float y1 = std::min(a.origin.y + a.size.height, b.origin.y + b.size.height);
  if (x1 <= x0 || y1 <= y0)
    return CGRect{};
  return CGRectMake(x0, y0, x1 - x0, y1 - y0);
}
} // namespace

const SampleCIView::PixelFormat& SampleCIView::defaultPixelFormat()
{
  static const PixelFormat format{{73, 72, 8, 32, 0}};
  return format;
}

SampleCIView::SampleCIView(const CGRect& frame, QWidget* parent) : QWidget(parent)
{
  (void)defaultPixelFormat();
  mFrameSize = QSize(int(frame.size.width), int(frame.size.height));
  setGeometry(int(frame.origin.x), int(frame.origin.y), mFrameSize.width(), mFrameSize.height());
  setObjectName("SampleCIView");
  // Every pixel of the dirty area is painted (cleared first), so Qt need not paint under it.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
}

SampleCIView::~SampleCIView() = default;

void SampleCIView::setImage(const CIImageRef& image, const CGRect& dirtyRect)
{
  if (image == _image)
    return;
  _image = image;
  if (isInfinite(dirtyRect))
    setNeedsDisplay(true);
  else
    setNeedsDisplayInRect(dirtyRect);
}

void SampleCIView::setImage(const CIImageRef& image)
{
  setImage(image, CGRectMake(0, 0, kInfinite, kInfinite));
}

void SampleCIView::setNeedsDisplay(bool flag)
{
  if (!flag)
    return;
  mPendingDirty = rect();
  update();
}

void SampleCIView::setNeedsDisplayInRect(const CGRect& r)
{
  const QRect q = toQt(integral(r)).intersected(rect());
  if (q.isEmpty())
    return;
  mPendingDirty = mPendingDirty.united(q);
  update(q);
}

CGRect SampleCIView::bounds() const { return CGRectMake(0, 0, float(width()), float(height())); }

QWidget* SampleCIView::hostWindow() const { return parentWidget() ? window() : nullptr; }

void SampleCIView::removeFromSuperview()
{
  if (parentWidget()) {
    hide();
    setParent(nullptr);
  }
}

QRect SampleCIView::toQt(const CGRect& r) const
{
  return QRect(int(r.origin.x), int(float(height()) - r.origin.y - r.size.height),
               int(r.size.width), int(r.size.height));
}

CGRect SampleCIView::fromQt(const QRect& r) const
{
  return CGRectMake(float(r.x()), float(height() - r.y() - r.height()), float(r.width()),
                    float(r.height()));
}

void SampleCIView::prepareOpenGL()
{
  // Transparent black; nothing else of the GL state has a QPainter counterpart.
  mClearColor = QColor(0, 0, 0, 0);
  mPrepared = true;
}

void SampleCIView::viewBoundsDidChange(const CGRect&) {}

void SampleCIView::updateMatrices()
{
  const CGRect b = bounds();
  if (b == _lastBounds)
    return;
  ++mMatrixUpdates;
  _lastBounds = b;
  ++mBoundsChangeCalls;
  viewBoundsDidChange(b);
}

void SampleCIView::drawRect(QPainter& p, const CGRect& r, bool toScreen)
{
  if (!mPrepared)
    prepareOpenGL();
  _contextMade = true;
  ++mDisplayPasses;
  mPendingDirty = QRect();
  const CGRect i = integral(r);
  const QImage* img = _image ? &_image->qimage() : nullptr;
  const int imgH = img ? img->height() : 0;
  // Image rectangles (origin lower left) to QImage source rectangles (origin top left).
  auto imageRect = [imgH](const CGRect& s) {
    return QRectF(s.origin.x, float(imgH) - s.origin.y - s.size.height, s.size.width,
                  s.size.height);
  };

  if (toScreen) {
    updateMatrices();
    const CGRect s = intersection(inset(i, -1), _lastBounds);
    const QRect clip = toQt(i);
    p.save();
    p.setClipRect(clip);
    p.setCompositionMode(QPainter::CompositionMode_Source);
    if (!img || img->isNull()) {
      p.fillRect(clip, mClearColor);
      p.restore();
      return;
    }
    // What each draw covers, in Qt coordinates. The frames are opaque, so a pixel that a
    // later draw covers need not be cleared or drawn first: the result is the same as
    // clear, 1:1, stretch in turn, with each pixel written once.
    const bool opaque = !img->hasAlphaChannel();
    const QRect stretch(0, height() - 300, 400, 300);
    const bool stretchDraws = _cleanRect.size.width > 0 && _cleanRect.size.height > 0;
    const QRect imageInView(0, height() - imgH, img->width(), imgH);
    const QRect oneToOne = (s.size.width > 0 && s.size.height > 0)
                               ? toQt(s).intersected(imageInView).intersected(clip)
                               : QRect();
    QRegion covered;
    if (opaque) {
      covered = QRegion(oneToOne);
      if (stretchDraws)
        covered += stretch.intersected(clip);
    }
    for (const QRect& part : QRegion(clip).subtracted(covered))
      p.fillRect(part, mClearColor);
    if (!opaque)
      p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    const QRegion firstDraw =
        opaque && stretchDraws ? QRegion(oneToOne).subtracted(stretch) : QRegion(oneToOne);
    for (const QRect& part : firstDraw)
      p.drawImage(part.topLeft(), *img, part.translated(0, imgH - height()));
    if (stretchDraws)
      p.drawImage(QRectF(stretch), *img, imageRect(_cleanRect));
    p.restore();
    return;
  }
  if (img && !img->isNull()) {
    const QRect src = imageRect(i).toRect().intersected(img->rect());
    if (!src.isEmpty()) {
      // The region as a bitmap of its own, at its own size.
      const QImage bitmap = img->copy(src);
      p.drawImage(QPointF(i.origin.x, float(height()) - i.origin.y - float(src.height())), bitmap);
    }
  }
}

void SampleCIView::paintEvent(QPaintEvent* event)
{
  QPainter p(this);
  // A pass that Qt redirects into another device (QWidget::render, grab, printing) is not
  // the screen: only the window's backing store is.
  QBackingStore* store = window()->backingStore();
  const bool toScreen =
      store && p.paintEngine() && p.paintEngine()->paintDevice() == store->paintDevice();
  drawRect(p, fromQt(event->rect()), toScreen);
}
