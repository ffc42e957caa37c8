#include "SampleCIView.h"

#include <QBackingStore>
#include <QPaintEngine>
#include <QPaintEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

CGSize SampleCIView::imagePixelsNeeded(const CGSize& frame) const
{
  const QRectF picture = pictureRect(CGRectMake(0, 0, frame.width, frame.height));
  if (picture.isEmpty())
    return frame;
  const double dpr = devicePixelRatioF();
  return {float(std::min(double(frame.width), std::ceil(picture.width() * dpr))),
          float(std::min(double(frame.height), std::ceil(picture.height() * dpr)))};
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

  if (toScreen) {
    updateMatrices();
    const QRect clip = toQt(i);
    p.save();
    p.setClipRect(clip);
    p.setCompositionMode(QPainter::CompositionMode_Source);
    bool drawn = drawPicture(p, clip);
    if (!drawn && mLastDrawn && mLastDrawn != _image) {
      _image = mLastDrawn;
      drawn = drawPicture(p, clip);
    }
    if (drawn) {
      mLastDrawn = _image;
    } else {
      _image = nullptr;
      p.fillRect(clip, mClearColor);
    }
    p.restore();
    return;
  }
  if (_image && !_image->makePixels() && mLastDrawn)
    _image = mLastDrawn;
  const QImage* img = _image ? &_image->qimage() : nullptr;
  if (img && !img->isNull()) {
    // Image rectangles (origin lower left) to QImage source rectangles (origin top left).
    const QRect src = QRectF(i.origin.x, float(img->height()) - i.origin.y - i.size.height,
                             i.size.width, i.size.height)
                          .toRect()
                          .intersected(img->rect());
    if (!src.isEmpty()) {
      // The region as a bitmap of its own, at its own size.
      const QImage bitmap = img->copy(src);
      p.drawImage(QPointF(i.origin.x, float(height()) - i.origin.y - float(src.height())), bitmap);
    }
  }
}

bool SampleCIView::drawPicture(QPainter& p, const QRect& clip)
{
  const CIImage* image = _image.get();
  const QSize size = image ? image->size() : QSize();
  if (size.isEmpty()) {
    p.fillRect(clip, mClearColor);
    return true;
  }
  // One draw: the clean aperture (the whole image when there is none) scaled to fit the
  // view with the frames' display aspect, centred, and transparent black around it. Each
  // pixel of the dirty area is written once: the frames are opaque.
  const CGRect clean = (_cleanRect.size.width > 0 && _cleanRect.size.height > 0)
                           ? _cleanRect
                           : CGRectMake(0, 0, float(size.width()), float(size.height()));
  const QRectF picture = pictureRect(clean);
  const QRect covered = picture.toAlignedRect().intersected(clip);
  const bool opaque = image->opaque();
  for (const QRect& part : QRegion(clip).subtracted(opaque ? QRegion(covered) : QRegion()))
    p.fillRect(part, mClearColor);
  if (picture.isEmpty())
    return true;
  CVPixelBuffer* buffer = image->buffer().get();
  if (buffer && buffer->deferred() && _image != mDirect) {
    switch (decodeIntoDevice(p, picture, clip, clean, *buffer)) {
    case Direct::Drawn: mDirect = _image; return true;
    case Direct::Failed: return false;
    case Direct::NotTaken: break;
    }
  }
  if (!image->makePixels())
    return false;
  if (opaque && scaleIntoDevice(p, picture, clip, clean, image->qimage()))
    return true;
  if (!opaque)
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
  p.setRenderHint(QPainter::SmoothPixmapTransform, true);
  const QRectF source(clean.origin.x, float(size.height()) - clean.origin.y - clean.size.height,
                      clean.size.width, clean.size.height);
  p.drawImage(picture, image->qimage(), source);
  return true;
}

// What drawImage would do for a frame drawn 1:1 (a plain copy of opaque pixels), done by
// the decoder itself: the whole frame, at whole pixels, inside the dirty area and what Qt
// lets this pass paint, onto an image of 32-bit pixels without scaling.
SampleCIView::Direct SampleCIView::decodeIntoDevice(QPainter& p, const QRectF& picture,
                                                    const QRect& clip, const CGRect& clean,
                                                    CVPixelBuffer& buffer)
{
  const QRect pic = picture.toRect();
  if (QRectF(pic) != picture || pic.size() != QSize(buffer.width(), buffer.height()) ||
      !(clean == CGRectMake(0, 0, float(buffer.width()), float(buffer.height()))) ||
      !clip.contains(pic))
    return Direct::NotTaken;
  QPoint offset;
  QImage* target = imageDevice(p, pic, &offset);
  if (!target)
    return Direct::NotTaken;
  const QRect dst = pic.translated(offset);
  // The painter made the image's memory its own when it began: written here as it writes
  // it (bits() could detach a copy the painter does not draw on).
  uint8_t* bits = const_cast<uint8_t*>(target->constBits()) +
                  qsizetype(dst.y()) * target->bytesPerLine() + qsizetype(dst.x()) * 4;
  return buffer.decodeInto(bits, int(target->bytesPerLine())) ? Direct::Drawn : Direct::Failed;
}

QImage* SampleCIView::imageDevice(QPainter& p, const QRect& area, QPoint* offset)
{
  if (p.opacity() != 1.0)
    return nullptr;
  QPaintEngine* engine = p.paintEngine();
  QPaintDevice* device = engine ? engine->paintDevice() : nullptr;
  if (!device || device->devType() != QInternal::Image)
    return nullptr;
  auto* target = static_cast<QImage*>(device);
  const QImage::Format f = target->format();
  if ((f != QImage::Format_RGB32 && f != QImage::Format_ARGB32 &&
       f != QImage::Format_ARGB32_Premultiplied) ||
      target->devicePixelRatio() != 1.0)
    return nullptr;
  const QTransform t = p.deviceTransform();
  if (t.type() > QTransform::TxTranslate || t.dx() != std::round(t.dx()) ||
      t.dy() != std::round(t.dy()))
    return nullptr;
  const QPoint o(int(t.dx()), int(t.dy()));
  const QRect dst = area.translated(o);
  const QRegion system = engine->systemClip();
  if (!target->rect().contains(dst) ||
      (!system.isEmpty() && !QRegion(dst).subtracted(system).isEmpty()))
    return nullptr;
  *offset = o;
  return target;
}

// What drawImage with smooth scaling does for an opaque picture, in one bilinear pass on
// this thread straight into the device's pixels: Qt's scaler wakes its pool of threads
// for every frame, and the frames come at the DCT scale just above the picture's size, so
// a bilinear step is all that is left to do. Steps of 2 or more would alias: Qt's.
bool SampleCIView::scaleIntoDevice(QPainter& p, const QRectF& picture, const QRect& clip,
                                   const CGRect& clean, const QImage& src)
{
  if (src.format() != QImage::Format_RGB32 && src.format() != QImage::Format_ARGB32 &&
      src.format() != QImage::Format_ARGB32_Premultiplied)
    return false;
  const double sx0 = clean.origin.x,
               sy0 = double(src.height()) - clean.origin.y - clean.size.height;
  const double sw = clean.size.width, sh = clean.size.height;
  if (sx0 < 0 || sy0 < 0 || sx0 + sw > src.width() || sy0 + sh > src.height() || sw < 1 || sh < 1 ||
      sw >= 2 * picture.width() || sh >= 2 * picture.height())
    return false;
  const QRect area = picture.toAlignedRect().intersected(clip);
  if (area.isEmpty())
    return true;
  QPoint offset;
  QImage* target = imageDevice(p, area, &offset);
  if (!target)
    return false;
  // Source coordinates of each destination pixel's centre, 8 bits of fraction.
  const double kx = sw / picture.width(), ky = sh / picture.height();
  auto place = [](double s, int last, int* index, uint32_t* weight) {
    s = std::clamp(s, 0.0, double(last));
    const int fixed = int(std::lround(s * 256));
    *index = std::min(fixed >> 8, last);
    *weight = *index == last ? 0 : uint32_t(fixed & 255);
  };
  mColumns.resize(size_t(area.width()));
  for (int x = 0; x < area.width(); ++x) {
    Tap& c = mColumns[size_t(x)];
    int i = 0;
    place((area.x() + x + 0.5 - picture.x()) * kx - 0.5, int(sw) - 1, &i, &c.weight);
    c.index = int(sx0) + i;
    for (int k = 0; k < 4; ++k) {
      c.mul[k] = int16_t(256 - c.weight);
      c.mul[k + 4] = int16_t(c.weight);
    }
  }
#if !defined(__SSE2__)
  mRow.resize(size_t(src.width()));
  const int firstColumn = mColumns.front().index;
  const int lastColumn = std::min(mColumns.back().index + 1, src.width() - 1);
  auto blend = [](uint32_t a, uint32_t b, uint32_t w) {
    const uint32_t v = 256 - w;
    const uint32_t rb = (((a & 0xFF00FF) * v + (b & 0xFF00FF) * w) >> 8) & 0xFF00FF;
    const uint32_t ag = (((a >> 8) & 0xFF00FF) * v + ((b >> 8) & 0xFF00FF) * w) & 0xFF00FF00;
    return rb | ag;
  };
#endif
  uint8_t* bits = const_cast<uint8_t*>(target->constBits());
  const qsizetype stride = target->bytesPerLine();
  for (int y = 0; y < area.height(); ++y) {
    int i = 0;
    uint32_t wy = 0;
    place((area.y() + y + 0.5 - picture.y()) * ky - 0.5, int(sh) - 1, &i, &wy);
    const int row = int(sy0) + i;
    const auto* r0 = reinterpret_cast<const uint32_t*>(src.constScanLine(row));
    const auto* r1 = reinterpret_cast<const uint32_t*>(src.constScanLine(wy ? row + 1 : row));
    auto* out = reinterpret_cast<uint32_t*>(bits + (area.y() + offset.y() + y) * stride) +
                area.x() + offset.x();
#if defined(__SSE2__)
    // Both rows and both taps at once, 16 bits a channel (255 * 256 fits).
    const __m128i zero = _mm_setzero_si128();
    const __m128i top = _mm_set1_epi16(short(256 - wy)), bottom = _mm_set1_epi16(short(wy));
    for (int x = 0; x < area.width(); ++x) {
      const Tap& c = mColumns[size_t(x)];
      const int j = c.weight ? c.index + 1 : c.index;
      const __m128i a = _mm_unpacklo_epi8(_mm_unpacklo_epi32(_mm_cvtsi32_si128(int(r0[c.index])),
                                                             _mm_cvtsi32_si128(int(r0[j]))),
                                          zero);
      const __m128i b = _mm_unpacklo_epi8(_mm_unpacklo_epi32(_mm_cvtsi32_si128(int(r1[c.index])),
                                                             _mm_cvtsi32_si128(int(r1[j]))),
                                          zero);
      const __m128i v =
          _mm_srli_epi16(_mm_add_epi16(_mm_mullo_epi16(a, top), _mm_mullo_epi16(b, bottom)), 8);
      __m128i h = _mm_mullo_epi16(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(c.mul)));
      h = _mm_srli_epi16(_mm_add_epi16(h, _mm_srli_si128(h, 8)), 8);
      out[x] = uint32_t(_mm_cvtsi128_si32(_mm_packus_epi16(h, h))) | 0xFF000000u;
    }
#else
    // The two rows first (one weight for the whole row), then across.
    const uint32_t* mixed = r0;
    if (wy) {
      uint32_t* blended = mRow.data();
      for (int x = firstColumn; x <= lastColumn; ++x)
        blended[x] = blend(r0[x], r1[x], wy);
      mixed = blended;
    }
    for (int x = 0; x < area.width(); ++x) {
      const Tap& c = mColumns[size_t(x)];
      out[x] =
          blend(mixed[c.index], mixed[c.weight ? c.index + 1 : c.index], c.weight) | 0xFF000000u;
    }
#endif
  }
  return true;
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
