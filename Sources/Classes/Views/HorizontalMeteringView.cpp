/*
 * Lays out and paints level bars that run left to right, for MeteringView to use through its
 * overrides. The rectangle methods and drawTrack share one row formula, so a partial repaint lands
 * on the pixels of a full one only while their offsets agree.
 */
#include "HorizontalMeteringView.h"

#include <QPainter>

#include <algorithm>

namespace {
constexpr double kPitch = 14.0;
}

HorizontalMeteringView::HorizontalMeteringView(QWidget* parent) : MeteringView(parent) {}

QSize HorizontalMeteringView::sizeHint() const
{
  // A row is 11 high with a gap of 3, and the last gap is dropped: two channels need 25. The
  // minimum keeps one row's height with no channels.
  return QSize(64, std::max(11, 14 * numChannels() - 3));
}

QRect HorizontalMeteringView::peakLineRect(int track, int position) const
{
  const double y = firstTrackOffset() + 0.5 + kPitch * (track - 1);
  return lineRect(position + 0.5, y + 0.5, position + 0.5, y + 9.5);
}

QRect HorizontalMeteringView::columnRect(int track, double from, double length) const
{
  const double y = firstTrackOffset() + 0.5 + kPitch * (track - 1);
  return fillRect(from, y + 0.5, length, 9.0);
}

QRect HorizontalMeteringView::clipBoxRect(int track) const
{
  const double y = firstTrackOffset() + 0.5 + kPitch * (track - 1);
  return fillRect(width() - 5.0, y + 0.5, 4.5, 9.0);
}

QRectF HorizontalMeteringView::clipHitRect(int channel) const
{
  // Channels count from 0 here, tracks from 1 elsewhere. The area is wider than the painted box.
  return QRectF(width() - 9.0, firstTrackOffset() + 1.0 + kPitch * channel, 9.0, 9.0);
}

void HorizontalMeteringView::drawTrack(QPainter& p, int track, int v, int clipState) const
{
  const double y = firstTrackOffset() + 0.5 + kPitch * (track - 1);
  const double W = width();
  const double c = hasClipIndicator() ? 8.0 : 0.0;
  const double R = W - 0.5 - c;
  p.fillRect(lineRect(0, y, 0, y + 10), bevelDarkColor());
  p.fillRect(lineRect(0, y + 10, R, y + 10), bevelDarkColor());
  p.fillRect(lineRect(R, y + 10, R, y), bevelLightColor());
  p.fillRect(lineRect(R, y, 0, y), bevelLightColor());
  if (hasClipIndicator()) {
    p.fillRect(lineRect(W - 0.5, y + 10, W - 0.5, y), bevelLightColor());
    p.fillRect(lineRect(W - 0.5, y, W - 5.5, y), bevelLightColor());
    p.fillRect(lineRect(W - 5.5, y, W - 5.5, y + 10), bevelDarkColor());
    p.fillRect(lineRect(W - 5.5, y + 10, W - 0.5, y + 10), bevelDarkColor());
  }
  p.fillRect(fillRect(v + 1, y + 0.5, W - 2 - v - c, 9), unlitColor());
  if (hasClipIndicator())
    p.fillRect(fillRect(W - 5, y + 0.5, 4.5, 9), clipBoxColor(clipState));
  // Drawn last because it overlaps the unlit part by one: at v = 40 unlit starts at 41 and lit
  // ends at 42.
  p.fillRect(fillRect(1, y + 0.5, v + 1, 9), litColor());
}
