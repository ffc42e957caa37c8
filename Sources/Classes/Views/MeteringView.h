#pragma once
// Level meter: one bevelled bar per channel, lit in green up to the average level, with a
// peak line and, optionally, a clip box at the far end that shows bright red for nine
// level updates after a clip and then dark red until the user clicks it.
//
// MeteringView draws vertical bars side by side; HorizontalMeteringView lays the same tracks
// on their side. Levels come in decibels (0 dB = full scale) and are mapped to pixels
// linearly in amplitude between minValue and maxValue (0.0 and 1.0 by default, so -6 dB
// lights about half the bar).
//
// Coordinates. All the layout arithmetic is done with the origin at the bottom-left corner
// and y growing upwards ("y-up"); a 1-unit line sits on half units (x + 0.5) and covers one
// pixel. Drawing maps that onto Qt's top-left, y-down pixels:
//   - a y-up pixel row r is the Qt row H - 1 - r (H = height());
//   - a line covers the pixels whose centres lie on it, a line on a pixel edge (x = 0)
//     the pixel after the edge; a rectangle covers the pixels whose centres lie inside it,
//     so the clip box's half-unit edge stays inside its outline;
//   - a mouse position names the Qt pixel under it and is tested at that pixel's centre.
// The positions held in meterValue() are y-up distances along the bar (x for the
// horizontal form).
//
// Drawing. A level update (updateMeters) invalidates only what its next draw repaints: per
// track the changed part of the lit column, the old and the new peak line and the clip box
// when its colour changes (pendingUpdateRegion()); a view that is shown but scrolled out of
// its scroll view's sight invalidates nothing. A change of channel count, scale or clip
// option, a click, setDirty(true) and any repaint Qt asks for itself (show, resize,
// exposure) repaint the whole view. The space between and around the tracks is filled with
// the palette's window colour; the view is otherwise opaque.
//
// Live resize. Qt has no live-resize state, so the view stands in for it with either of:
//   - setInLiveResize(true/false), set by an owner that knows its window is being resized;
//   - a burst of window resizes: the view's top-level window changed size twice with less
//     than liveResizeInterval() between them, and the latest less than that long ago.
// While in a live resize, updateMeters is ignored; the resize's own repaints are full
// draws of the last stored positions.
//
// Channel layout. setNumChannels centres the tracks across the view's size at that moment
// and the layout is not recomputed on a later resize, so give the view its final size
// before setting the channel count.
//
// Threads: everything is main-thread only; the view holds no lock.
#include <QElapsedTimer>
#include <QPointer>
#include <QRegion>
#include <QWidget>

#include <vector>

class QPainter;

class MeteringView : public QWidget {
  Q_OBJECT
public:
  explicit MeteringView(QWidget* parent = nullptr);
  ~MeteringView() override;

  int numChannels() const { return mNumChannels; }
  // Changing the count zeroes every position and clip state, lays the tracks out again
  // and repaints fully; the current count changes nothing. A negative count counts as 0.
  void setNumChannels(int n);

  // Each scale end in both forms, kept in step (amplitude = 10^(dB / 20)). A change
  // repaints fully; the stored positions move only with the next updateMeters.
  double minValue() const { return mMinValue; }
  double maxValue() const { return mMaxValue; }
  double minDB() const { return mMinDB; }
  double maxDB() const { return mMaxDB; }
  void setMinValue(double amplitude);
  void setMaxValue(double amplitude);
  void setMinDB(double decibels);
  void setMaxDB(double decibels);

  bool hasClipIndicator() const { return mHasClip; }
  void setHasClipIndicator(bool on);

  // size * (amplitude - minValue) / (maxValue - minValue), in double, returned as float.
  float pixelForValue(double amplitude, int size) const;

  // Level update: `values` holds 2 * numChannels() decibel values, per channel the
  // average level then the peak level. Positions are clamped to [0, length - 10] with the
  // clip indicator, [0, length - 2] without; a value above maxValue with the indicator on
  // latches the channel's clip state. Ignored during a live resize and when `values` is
  // null.
  void updateMeters(const float* values);

  // dirty = the next draw repaints everything; requests no draw of its own (a draw that is
  // already pending becomes a full one).
  void setDirty(bool dirty);

  // Live resize, see above.
  bool inLiveResize() const;
  void setInLiveResize(bool on);
  int liveResizeInterval() const { return mLiveResizeIntervalMs; }
  void setLiveResizeInterval(int ms) { mLiveResizeIntervalMs = ms; }

  // State, for owners and checks.
  bool drawsMetersOnly() const { return mDrawsMetersOnly; }
  float firstTrackOffset() const { return mFirstTrackOffset; }
  float meterValue(int k) const;    // k in [0, 2 * numChannels()): pair (level, peak)
  float oldMeterValue(int k) const; // the positions the next incremental draw starts from
  int clipValue(int channel) const; // 0 none, 1 just clipped, 2..9 counting, 10/11 latched
  QRegion pendingUpdateRegion() const;

  QSize sizeHint() const override;

  // Drawing colours (opaque).
  static QColor bevelDarkColor();   // grey 0.37: top and left edges
  static QColor bevelLightColor();  // grey 0.53: bottom and right edges
  static QColor unlitColor();       // grey 0.4
  static QColor peakColor();        // grey 0.8
  static QColor litColor();         // pure green
  static QColor clipColor();        // pure red
  static QColor latchedClipColor(); // dark red (0.75, 0.18, 0.18)

protected:
  // Orientation. length = the size along the bars (what positions are measured against),
  // breadth = the size across them (what the tracks are centred in).
  virtual int barLength() const { return height(); }
  virtual int trackBreadth() const { return width(); }

  // The parts of track i (counted from 1), in Qt pixels.
  virtual QRect peakLineRect(int track, int position) const;
  virtual QRect columnRect(int track, double from, double length) const;
  virtual QRect clipBoxRect(int track) const;
  // Click target of the clip box of channel i (counted from 0), in y-up units.
  virtual QRectF clipHitRect(int channel) const;
  // Full draw of track i: bevel, clip box outline, unlit column, clip box, lit column.
  virtual void drawTrack(QPainter& p, int track, int level, int clipState) const;

  // y-up geometry mapped to Qt pixels (see the header comment).
  QRect lineRect(double x1, double y1, double x2, double y2) const;
  QRect fillRect(double x, double y, double w, double h) const;
  static QColor clipBoxColor(int clipState);

  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

private:
  void requestFullRedraw();
  void invalidateIncremental();
  // Shown, but clipped away entirely by the widgets it sits in (a scroll view's viewport).
  bool isScrolledOutOfView() const;
  void drawIncremental(QPainter& p);
  void watchWindow();
  void noteWindowResize();

  // main thread
  int mNumChannels = 0;
  double mMinDB;
  double mMaxDB;
  double mMinValue = 0.0;
  double mMaxValue = 1.0;
  std::vector<float> mMeterValues;    // 2 per channel: (level, peak) positions
  std::vector<float> mOldMeterValues; // what is on screen: where the next draw starts from
  std::vector<int> mClipValues;       // 1 per channel
  float mFirstTrackOffset = 0.0f;
  bool mDrawsMetersOnly = false;
  bool mHasClip = false;

  // Redraw bookkeeping (Qt's side of the incremental draw).
  std::vector<QRect> mPendingRects; // what the pending incremental draw will paint
  QRect mPendingBounds;             // their bounding rectangle
  bool mUpdateUndrawn = false;      // an update came in and has not been drawn yet
  bool mFullPending = false;        // a whole-view repaint was asked for

  // Live resize.
  bool mOwnerLiveResize = false;
  int mLiveResizeIntervalMs = 200;
  QElapsedTimer mClock;
  qint64 mLastWindowResizeMs = -1;
  qint64 mLiveResizeUntilMs = -1;
  QPointer<QWidget> mWatchedWindow;
};
