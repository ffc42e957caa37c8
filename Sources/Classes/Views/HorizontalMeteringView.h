#pragma once
// The level meter on its side: each channel's bar lies horizontally, lights from the left
// and has its clip box at the right end; track 1 is the lowest, the others stacked above
// it 14 units apart. Everything else (scale, level update, clip states, when a draw is
// full or incremental, live resize) is MeteringView's; positions are x distances.
//
// Coordinates as in MeteringView: the layout is worked out y-up (origin bottom-left), so
// track 1 sits at the bottom of the widget; firstTrackOffset() is its lower edge.
// Threads: main thread only.
#include "MeteringView.h"

class HorizontalMeteringView : public MeteringView {
  Q_OBJECT
public:
  explicit HorizontalMeteringView(QWidget* parent = nullptr);

  QSize sizeHint() const override;

protected:
  int barLength() const override { return width(); }
  int trackBreadth() const override { return height(); }
  QRect peakLineRect(int track, int position) const override;
  QRect columnRect(int track, double from, double length) const override;
  QRect clipBoxRect(int track) const override;
  QRectF clipHitRect(int channel) const override;
  void drawTrack(QPainter& p, int track, int level, int clipState) const override;
};
