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

CGSize SampleCIView::imagePixelsNeeded(const CGSize& frame) const { return frame; }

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
    const QRect clip = toQt(i);
    p.save();
    p.setClipRect(clip);
    p.setCompositionMode(QPainter::CompositionMode_Source);
    if (!img || img->isNull()) {
      p.fillRect(clip, mClearColor);
      p.restore();
      return;
    }
    // One draw: the clean aperture (the whole image when there is none) scaled to fit
    // the view with the frames' display aspect, centred, and transparent black around
    // it. Each pixel of the dirty area is written once: the frames are opaque.
    const CGRect clean = (_cleanRect.size.width > 0 && _cleanRect.size.height > 0)
                             ? _cleanRect
                             : CGRectMake(0, 0, float(img->width()), float(imgH));
    const QRectF picture = pictureRect(clean);
    const QRect covered = picture.toAlignedRect().intersected(clip);
    const bool opaque = !img->hasAlphaChannel();
    for (const QRect& part : QRegion(clip).subtracted(opaque ? QRegion(covered) : QRegion()))
      p.fillRect(part, mClearColor);
    if (!opaque)
      p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    if (!picture.isEmpty()) {
      p.setRenderHint(QPainter::SmoothPixmapTransform, true);
      p.drawImage(picture, *img, imageRect(clean));
    }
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

QRectF SampleCIView::pictureRect(const CGRect& clean) const
{
  // The display aspect (square or not, as the track says); the clean aperture's own when
  // the track gave none.
  double aspect = (_displaySize.width > 0 && _displaySize.height > 0)
                      ? double(_displaySize.width) / double(_displaySize.height)
                      : double(clean.size.width) / double(clean.size.height);
  if (!(aspect > 0) || !std::isfinite(aspect) || width() <= 0 || height() <= 0)
    return {};
  double w = width(), h = w / aspect;
  if (h > height()) {
    h = height();
    w = h * aspect;
  }
  return QRectF((width() - w) / 2, (height() - h) / 2, w, h);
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
