/*
 * Turns decibel levels into bar positions and paints them, repainting as little as it can.
 * updateMeters stores new positions beside those on screen, and invalidateIncremental asks Qt for
 * just the rectangles that differ. paintEvent then either lets drawIncremental patch those
 * rectangles or redraws every track, and clears the bookkeeping for the next update. The two
 * incremental methods must test the same conditions, or pixels get painted outside the invalidated
 * area or stay stale. Layout is computed y-up and flipped in lineRect and fillRect, while resizes
 * of the top-level window are timed so that updates pause during a live resize.
 */
#include "MeteringView.h"

#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace {

QColor grey(double white)
{
  const int g = qRound(white * 255.0);
  return QColor(g, g, g);
}

// Track pitch and sizes, in units: 11-unit outline, 3-unit gap, 9-unit inner column.
constexpr double kPitch = 14.0;

} // namespace

QColor MeteringView::bevelDarkColor() { return grey(0.37); }
QColor MeteringView::bevelLightColor() { return grey(0.53); }
QColor MeteringView::unlitColor() { return grey(0.4); }
QColor MeteringView::peakColor() { return grey(0.8); }
QColor MeteringView::litColor() { return QColor(0, 255, 0); }
QColor MeteringView::clipColor() { return QColor(255, 0, 0); }
QColor MeteringView::latchedClipColor()
{
  return QColor(qRound(0.75 * 255.0), qRound(0.18 * 255.0), qRound(0.18 * 255.0));
}

// Used by the full draw, which shows a clip state without advancing it: 1 to 9 give bright red, 10
// and above dark red.
QColor MeteringView::clipBoxColor(int clipState)
{
  if (clipState <= 0)
    return unlitColor();
  return clipState < 10 ? clipColor() : latchedClipColor();
}

// log10(0) makes the lower end minus infinity dB, which matches the default amplitude of 0; the
// upper end comes out as 0 dB.
MeteringView::MeteringView(QWidget* parent)
    : QWidget(parent), mMinDB(20.0 * std::log10(0.0)), mMaxDB(20.0 * std::log10(1.0))
{
  // Every draw covers what it was asked to repaint, so Qt need not clear underneath; an
  // incremental draw relies on the rest staying as it was.
  setAttribute(Qt::WA_OpaquePaintEvent);
  mClock.start();
}

MeteringView::~MeteringView() = default;

// --- configuration ---------------------------------------------------------------------

void MeteringView::setNumChannels(int n)
{
  n = std::max(n, 0);
  if (n == mNumChannels)
    return;
  mNumChannels = n;
  // Two entries per channel, level at 2 * i and peak at 2 * i + 1. All three arrays must be
  // resized together, because the update and draw loops index them by channel without a bounds
  // check.
  mMeterValues.assign(2 * size_t(n), 0.0f);
  mOldMeterValues.assign(2 * size_t(n), 0.0f);
  mClipValues.assign(size_t(n), 0);
  mDrawsMetersOnly = false;
  // n tracks span 14 * n - 3 units, as the last one has no gap after it. With a breadth of 64 and
  // two tracks that is 25, so (64 - 25) / 2 = 19.5 is floored to 19, keeping the outlines on whole
  // pixels. The result is negative when the tracks do not fit.
  mFirstTrackOffset = float(std::floor((trackBreadth() - (kPitch * n - 3.0)) * 0.5));
  requestFullRedraw();
}

void MeteringView::setMinValue(double amplitude)
{
  if (amplitude == mMinValue)
    return;
  mMinValue = amplitude;
  mMinDB = 20.0 * std::log10(amplitude);
  mDrawsMetersOnly = false;
  requestFullRedraw();
}

void MeteringView::setMaxValue(double amplitude)
{
  if (amplitude == mMaxValue)
    return;
  mMaxValue = amplitude;
  mMaxDB = 20.0 * std::log10(amplitude);
  mDrawsMetersOnly = false;
  requestFullRedraw();
}

void MeteringView::setMinDB(double decibels)
{
  if (decibels == mMinDB)
    return;
  mMinDB = decibels;
  // Minus infinity dB gives amplitude 0 again, and -20 dB gives 0.1.
  mMinValue = std::pow(10.0, 0.05 * decibels);
  mDrawsMetersOnly = false;
  requestFullRedraw();
}

void MeteringView::setMaxDB(double decibels)
{
  if (decibels == mMaxDB)
    return;
  mMaxDB = decibels;
  mMaxValue = std::pow(10.0, 0.05 * decibels);
  mDrawsMetersOnly = false;
  requestFullRedraw();
}

void MeteringView::setHasClipIndicator(bool on)
{
  if (on == mHasClip)
    return;
  mHasClip = on;
  mDrawsMetersOnly = false;
  requestFullRedraw();
}

void MeteringView::setDirty(bool dirty)
{
  // Passing false does not cancel a full repaint already requested: paintEvent also checks
  // mFullPending.
  mDrawsMetersOnly = !dirty;
  // Qt repaints only what was invalidated: a draw already on its way must cover the whole
  // view to be the full one asked for here.
  if (dirty && (mUpdateUndrawn || !mPendingBounds.isEmpty()))
    requestFullRedraw();
}

float MeteringView::pixelForValue(double amplitude, int size) const
{
  // Not clamped: amplitudes outside the scale give results below 0 or above size, and equal scale
  // ends divide by zero. updateMeters deals with both.
  return float(double(size) * (amplitude - mMinValue) / (mMaxValue - mMinValue));
}

float MeteringView::meterValue(int k) const
{
  return k >= 0 && size_t(k) < mMeterValues.size() ? mMeterValues[size_t(k)] : 0.0f;
}

float MeteringView::oldMeterValue(int k) const
{
  return k >= 0 && size_t(k) < mOldMeterValues.size() ? mOldMeterValues[size_t(k)] : 0.0f;
}

int MeteringView::clipValue(int channel) const
{
  return channel >= 0 && size_t(channel) < mClipValues.size() ? mClipValues[size_t(channel)] : 0;
}

QSize MeteringView::sizeHint() const { return QSize(std::max(11, 14 * mNumChannels - 3), 64); }

// --- level update ----------------------------------------------------------------------

void MeteringView::updateMeters(const float* values)
{
  if (inLiveResize())
    return;
  if (!values && mNumChannels > 0)
    return;
  const int length = barLength();
  // Keeps positions inside the bevel. For a vertical bar 64 high with the clip box, the limit is
  // 54, the last row below the bar's top edge at row 55; without the box it is 62, below the edge
  // at row 63.
  const int limit = length - (mHasClip ? 10 : 2);
  // Two updates between draws: keep drawing from what is on screen, not from the update
  // that was never shown, or the bar would keep a stale height until the level moves.
  const bool keepOld = mUpdateUndrawn;
  for (size_t k = 0; k < mMeterValues.size(); ++k) {
    if (!keepOld)
      mOldMeterValues[k] = mMeterValues[k];
    const float a = float(std::pow(10.0, 0.05 * double(values[k])));
    // Clamp before converting: a degenerate scale gives NaN or infinity here.
    const double t = std::trunc(double(pixelForValue(a, length)));
    int p;
    // NaN has to be caught first: it fails both comparisons, and would reach the int conversion,
    // which is undefined for it.
    if (std::isnan(t) || t < 0)
      p = 0;
    else if (t > limit)
      p = limit;
    else
      p = int(t);
    mMeterValues[k] = float(p);
    // Strictly above, so exactly 0 dB on the default scale does not clip. Level and peak both
    // count, since k / 2 maps entries 4 and 5 to channel 2. A new clip puts even a latched channel
    // back to state 1 and restarts its count.
    if (mHasClip && a > mMaxValue)
      mClipValues[k / 2] = 1;
  }
  // Stays set until the next paintEvent, even if nothing was invalidated, so the old positions go
  // on describing the screen.
  mUpdateUndrawn = true;
  mDrawsMetersOnly = true;
  invalidateIncremental();
}

void MeteringView::invalidateIncremental()
{
  // At most four rectangles a track (old and new peak line, the column between the old and
  // the new level, the clip box), gathered in a list that keeps its memory from tick to
  // tick: a steady level, what most updates are, allocates and invalidates nothing.
  const size_t before = mPendingRects.size();
  const QRect bounds = rect();
  const auto add = [&](const QRect& r) {
    const QRect c = r & bounds;
    if (!c.isEmpty())
      mPendingRects.push_back(c);
  };
  for (int i = 1; i <= mNumChannels; ++i) {
    const size_t l = 2 * size_t(i - 1), pk = l + 1;
    const long nL = std::lround(mMeterValues[l]), oL = std::lround(mOldMeterValues[l]);
    const long nP = std::lround(mMeterValues[pk]), oP = std::lround(mOldMeterValues[pk]);
    const int clip = mClipValues[size_t(i - 1)];
    if (oP != nP) {
      add(peakLineRect(i, int(oP)));
      add(peakLineRect(i, int(nP)));
    } else if (clip == 1) {
      // The line has not moved but must turn red for the clip.
      add(peakLineRect(i, int(nP)));
    }
    // A rise from 10 to 14 covers rows 10 to 13, a fall from 14 to 10 rows 11 to 14. Starting no
    // lower than 1 keeps a vertical bar's column off row 0, which holds the bottom bevel.
    if (nL > oL)
      add(columnRect(i, std::max(1L, oL), double(nL - oL)));
    else if (nL < oL)
      add(columnRect(i, double(nL + 1), double(oL - nL)));
    // States 2 to 9 paint nothing, but each draw counts, so a steady level must still draw.
    if (mHasClip && clip >= 1 && clip <= 10)
      add(clipBoxRect(i));
  }
  // Scrolled out of view, the view gets no draw however much it asks: asking would only
  // make Qt sync the window for nothing, every tick.
  if (mPendingRects.size() == before || isScrolledOutOfView()) {
    // Drops just this tick's rectangles; those of earlier ticks still await their draw.
    mPendingRects.resize(before);
    return;
  }
  // One request to Qt a tick, whatever moved.
  QRect tick;
  for (size_t k = before; k < mPendingRects.size(); ++k)
    tick |= mPendingRects[k];
  // Accumulates over ticks until a draw, because Qt may merge several requests into one paint
  // event, and paintEvent compares that event's region with these bounds.
  mPendingBounds |= tick;
  if (mPendingRects.size() - before == 1) {
    update(tick);
  } else {
    QRegion region;
    for (size_t k = before; k < mPendingRects.size(); ++k)
      region += mPendingRects[k];
    update(region);
  }
}

QRegion MeteringView::pendingUpdateRegion() const
{
  QRegion r;
  for (const QRect& rect : mPendingRects)
    r += rect;
  return r;
}

bool MeteringView::isScrolledOutOfView() const
{
  if (!isVisible())
    return false;
  QRect r = rect();
  for (const QWidget* w = this; !w->isWindow(); w = w->parentWidget()) {
    const QWidget* parent = w->parentWidget();
    if (!parent)
      break;
    // Moves the rectangle into the parent's coordinates and cuts it to the parent's area, level by
    // level. A view 64 high at y = 250 in a parent 200 high is left with nothing.
    r = r.translated(w->pos()) & parent->rect();
    if (r.isEmpty())
      return true;
  }
  return false;
}

// --- drawing ---------------------------------------------------------------------------

QRect MeteringView::lineRect(double x1, double y1, double x2, double y2) const
{
  const int h = height();
  int c0, c1, r0, r1;
  // Equal x means a vertical line; anything else is taken as horizontal at y1, and y2 is ignored.
  if (x1 == x2) {
    c0 = c1 = int(std::floor(x1));
    r0 = int(std::ceil(std::min(y1, y2) - 0.5));
    r1 = int(std::floor(std::max(y1, y2) - 0.5));
  } else {
    r0 = r1 = int(std::floor(y1));
    c0 = int(std::ceil(std::min(x1, x2) - 0.5));
    c1 = int(std::floor(std::max(x1, x2) - 0.5));
  }
  if (c1 < c0 || r1 < r0)
    return {};
  // The flip swaps the ends, so the highest y-up row becomes the top. With a height of 64, rows 10
  // to 13 become Qt rows 50 to 53.
  return QRect(QPoint(c0, h - 1 - r1), QPoint(c1, h - 1 - r0));
}

QRect MeteringView::fillRect(double x, double y, double w, double h) const
{
  // Written as a negation so that a NaN size also yields an empty rectangle.
  if (!(w > 0) || !(h > 0))
    return {};
  const int c0 = int(std::ceil(x - 0.5)), c1 = int(std::ceil(x + w - 0.5)) - 1;
  // A centre on the lower edge counts and one on the upper edge does not, so rectangles that share
  // an edge never overlap. The clip box in a view 64 high runs from 59 to 63.5 and covers rows 59
  // to 62, leaving row 63 to its outline.
  const int r0 = int(std::ceil(y - 0.5)), r1 = int(std::ceil(y + h - 0.5)) - 1;
  if (c1 < c0 || r1 < r0)
    return {};
  const int vh = height();
  return QRect(QPoint(c0, vh - 1 - r1), QPoint(c1, vh - 1 - r0));
}

QRect MeteringView::peakLineRect(int track, int position) const
{
  // With an offset of 19, track 2 gets x = 33.5: its outline takes columns 33 and 43, and the peak
  // line the nine between them.
  const double x = mFirstTrackOffset + 0.5 + kPitch * (track - 1);
  return lineRect(x + 0.5, position + 0.5, x + 9.5, position + 0.5);
}

QRect MeteringView::columnRect(int track, double from, double length) const
{
  const double x = mFirstTrackOffset + 0.5 + kPitch * (track - 1);
  return fillRect(x + 0.5, from, 9.0, length);
}

QRect MeteringView::clipBoxRect(int track) const
{
  const double x = mFirstTrackOffset + 0.5 + kPitch * (track - 1);
  return fillRect(x + 0.5, height() - 5.0, 9.0, 4.5);
}

QRectF MeteringView::clipHitRect(int channel) const
{
  return QRectF(mFirstTrackOffset + 1.0 + kPitch * channel, height() - 9.0, 9.0, 6.0);
}

void MeteringView::drawTrack(QPainter& p, int track, int v, int clipState) const
{
  const double x = mFirstTrackOffset + 0.5 + kPitch * (track - 1);
  const double H = height();
  const double c = mHasClip ? 8.0 : 0.0;
  // Top edge of the bar's outline. In a view 64 high with the clip box it falls on row 55, and the
  // box's own outline starts at row 58, leaving two rows of background between.
  const double T = H - 0.5 - c;
  p.fillRect(lineRect(x, 0, x, T), bevelDarkColor());
  p.fillRect(lineRect(x, T, x + 10, T), bevelDarkColor());
  p.fillRect(lineRect(x + 10, T, x + 10, 0), bevelLightColor());
  p.fillRect(lineRect(x + 10, 0, x, 0), bevelLightColor());
  if (mHasClip) {
    p.fillRect(lineRect(x + 10, H - 0.5, x + 10, H - 5.5), bevelLightColor());
    p.fillRect(lineRect(x + 10, H - 5.5, x, H - 5.5), bevelLightColor());
    p.fillRect(lineRect(x, H - 5.5, x, H - 0.5), bevelDarkColor());
    p.fillRect(lineRect(x, H - 0.5, x + 10, H - 0.5), bevelDarkColor());
  }
  p.fillRect(fillRect(x + 0.5, v + 1, 9, H - 2 - v - c), unlitColor());
  if (mHasClip)
    p.fillRect(fillRect(x + 0.5, H - 5, 9, 4.5), clipBoxColor(clipState));
  // Painted last because it shares row v + 1 with the unlit column, and that row must end up lit.
  // No peak line is painted here; it returns when drawIncremental next draws it.
  p.fillRect(fillRect(x + 0.5, 1, 9, v + 1), litColor());
}

void MeteringView::drawIncremental(QPainter& p)
{
  for (int i = 1; i <= mNumChannels; ++i) {
    const size_t l = 2 * size_t(i - 1), pk = l + 1;
    const long nL = std::lround(mMeterValues[l]), oL = std::lround(mOldMeterValues[l]);
    const long nP = std::lround(mMeterValues[pk]), oP = std::lround(mOldMeterValues[pk]);
    // A reference, because drawing is what advances the clip count: updates that are merged into
    // one draw count once, and full draws do not count.
    int& clip = mClipValues[size_t(i - 1)];
    // The old line is erased before the column is painted, so a level rising past it can light
    // that row again. The new line comes last and stays on top.
    if (oP != nP)
      p.fillRect(peakLineRect(i, int(oP)), unlitColor());
    if (nL > oL)
      p.fillRect(columnRect(i, std::max(1L, oL), double(nL - oL)), litColor());
    else if (nL < oL)
      p.fillRect(columnRect(i, double(nL + 1), double(oL - nL)), unlitColor());
    if (oP != nP)
      p.fillRect(peakLineRect(i, int(nP)), clip == 1 ? clipColor() : peakColor());
    else if (clip == 1)
      p.fillRect(peakLineRect(i, int(nP)), clipColor());
    if (mHasClip) {
      // The first draw paints the box bright and sets 2, the next eight count up to 10, and the
      // tenth paints it dark and sets 11, after which the box is left alone.
      if (clip == 1) {
        p.fillRect(clipBoxRect(i), clipColor());
        clip = 2;
      } else if (clip >= 2 && clip <= 9) {
        ++clip;
      } else if (clip == 10) {
        p.fillRect(clipBoxRect(i), latchedClipColor());
        clip = 11;
      }
    }
  }
}

void MeteringView::paintEvent(QPaintEvent* event)
{
  QPainter p(this);
  // Incremental only when Qt asks for no more than the level update invalidated; anything
  // else (show, resize, exposure, a full request) needs every pixel of the region.
  const bool incremental =
      mDrawsMetersOnly && !mFullPending && mPendingBounds.contains(event->region().boundingRect());
  if (incremental) {
    drawIncremental(p);
  } else {
    // Needed because the widget is marked opaque: Qt clears nothing, so the gaps between tracks
    // would otherwise keep old pixels.
    p.fillRect(rect(), palette().window());
    for (int i = 1; i <= mNumChannels; ++i)
      drawTrack(p, i, int(std::lround(mMeterValues[2 * size_t(i - 1)])),
                mClipValues[size_t(i - 1)]);
  }
  mDrawsMetersOnly = false;
  mPendingRects.clear();
  mPendingBounds = QRect();
  // Lets the next updateMeters take the positions just drawn as its starting point.
  mUpdateUndrawn = false;
  mFullPending = false;
}

void MeteringView::requestFullRedraw()
{
  mFullPending = true;
  update();
}

// --- events ----------------------------------------------------------------------------

void MeteringView::mousePressEvent(QMouseEvent* event)
{
  if (event->button() != Qt::LeftButton) {
    QWidget::mousePressEvent(event);
    return;
  }
  if (mHasClip) {
    // The pixel under the pointer, at its centre, in y-up units.
    const QPointF pos = event->position();
    const double px = std::floor(pos.x()) + 0.5;
    const double py = height() - (std::floor(pos.y()) + 0.5);
    for (int i = 0; i < mNumChannels; ++i) {
      const QRectF r = clipHitRect(i);
      // The rectangle is y-up, so top() is its lower edge on screen. The right and upper limits
      // are exclusive.
      if (px >= r.left() && px < r.right() && py >= r.top() && py < r.bottom()) {
        mClipValues[size_t(i)] = 0;
        break;
      }
    }
  }
  mDrawsMetersOnly = false;
  requestFullRedraw();
  event->accept();
}

void MeteringView::showEvent(QShowEvent* event)
{
  QWidget::showEvent(event);
  watchWindow();
  requestFullRedraw();
}

void MeteringView::resizeEvent(QResizeEvent* event)
{
  QWidget::resizeEvent(event);
  mFullPending = true; // Qt repaints the whole view after a resize
  if (isWindow())
    noteWindowResize();
}

void MeteringView::changeEvent(QEvent* event)
{
  switch (event->type()) {
  case QEvent::ParentChange: watchWindow(); break;
  case QEvent::PaletteChange:
  // A full draw fills the background from the palette, so patching the bars alone would leave the
  // old colour around them.
  case QEvent::StyleChange: mFullPending = true; break;
  default: break;
  }
  QWidget::changeEvent(event);
}

bool MeteringView::eventFilter(QObject* watched, QEvent* event)
{
  // Only observes: the event is passed on, so the window still handles its own resize.
  if (watched == mWatchedWindow && event->type() == QEvent::Resize)
    noteWindowResize();
  return QWidget::eventFilter(watched, event);
}

// --- live resize -----------------------------------------------------------------------

void MeteringView::watchWindow()
{
  QWidget* w = window();
  if (w == mWatchedWindow)
    return;
  if (mWatchedWindow && mWatchedWindow != this)
    mWatchedWindow->removeEventFilter(this);
  mWatchedWindow = w;
  // When the view is itself the window, resizeEvent reports the resize and no filter is needed.
  if (w != this)
    w->installEventFilter(this);
  // Forgets the previous window's timing, so a resize there cannot pair with one here to look like
  // a burst.
  mLastWindowResizeMs = -1;
  mLiveResizeUntilMs = -1;
}

void MeteringView::noteWindowResize()
{
  if (!mWatchedWindow || !mWatchedWindow->isVisible())
    return;
  const qint64 now = mClock.elapsed();
  // With the default 200 ms, resizes at 1000 and 1150 ms start a live resize lasting until 1350. A
  // lone resize starts none, and each further one that follows closely enough extends it.
  if (mLastWindowResizeMs >= 0 && now - mLastWindowResizeMs < mLiveResizeIntervalMs)
    mLiveResizeUntilMs = now + mLiveResizeIntervalMs;
  mLastWindowResizeMs = now;
}

bool MeteringView::inLiveResize() const
{
  // The burst ends by time alone, with no event or repaint; the next updateMeters after that
  // simply goes through. The owner's flag holds until it is cleared.
  return mOwnerLiveResize || (mLiveResizeUntilMs >= 0 && mClock.elapsed() < mLiveResizeUntilMs);
}

void MeteringView::setInLiveResize(bool on) { mOwnerLiveResize = on; }
