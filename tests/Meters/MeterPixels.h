#pragma once
// Rendering and pixel reading for the meter checks. Positions in the checks are worked out
// with the origin at the bottom-left corner (y-up), the way the meter's layout is defined;
// at() turns a y-up pixel row into the image's row.
#include <QImage>
#include <QMouseEvent>
#include <QCoreApplication>
#include <QRegion>

#include <cmath>

#include "MeteringView.h"

namespace meters {

inline QRgb grey(double white)
{
  const int g = qRound(white * 255.0);
  return qRgb(g, g, g) & 0xFFFFFF;
}
inline const QRgb kDark = grey(0.37);
inline const QRgb kLight = grey(0.53);
inline const QRgb kUnlit = grey(0.4);
inline const QRgb kPeak = grey(0.8);
inline const QRgb kGreen = 0x00FF00;
inline const QRgb kRed = 0xFF0000;
inline const QRgb kDarkRed =
    qRgb(qRound(0.75 * 255), qRound(0.18 * 255), qRound(0.18 * 255)) & 0xFFFFFF;
inline const QRgb kSentinel = 0xFF00FF; // never drawn by the meter

// The image's pixel at column x, y-up row r.
inline QRgb at(const QImage& img, int x, int r)
{
  return img.pixel(x, img.height() - 1 - r) & 0xFFFFFF;
}

// A whole-view draw into a fresh image.
inline QImage renderFull(MeteringView& v)
{
  QImage img(v.size(), QImage::Format_RGB32);
  img.fill(kSentinel);
  v.render(&img);
  return img;
}

// The draw that follows a level update: only the region the update invalidated, on top of
// what `img` already shows (as Qt's retained backing store would be).
inline void renderPending(MeteringView& v, QImage& img)
{
  const QRegion r = v.pendingUpdateRegion();
  if (!r.isEmpty())
    v.render(&img, r.boundingRect().topLeft(), r, QWidget::RenderFlags()); // region kept in place
}

// Expected bar position of a decibel value: trunc(length * amplitude) clamped to
// [0, limit], the amplitude taken as float the way the meter stores it.
inline int expectedPosition(double dB, int length, bool clipIndicator)
{
  const float a = float(std::pow(10.0, dB / 20.0));
  const double p = std::trunc(double(length) * double(a));
  const int limit = length - (clipIndicator ? 10 : 2);
  if (!(p >= 0))
    return 0;
  return p > limit ? limit : int(p);
}

// Sends a left-button press at image pixel (x, row) (y-down, as Qt has it).
inline void clickAt(QWidget& w, int x, int row, Qt::MouseButton button = Qt::LeftButton)
{
  const QPointF local(x + 0.5, row + 0.5);
  QMouseEvent ev(QEvent::MouseButtonPress, local, w.mapToGlobal(local), button, button,
                 Qt::NoModifier);
  QCoreApplication::sendEvent(&w, &ev);
}

inline void setLevels(MeteringView& v, std::initializer_list<float> dB)
{
  std::vector<float> values(dB);
  v.updateMeters(values.data());
}

} // namespace meters
