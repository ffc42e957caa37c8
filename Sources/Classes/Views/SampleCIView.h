#pragma once
// The live preview view of a video track: draws the latest decoded frame's clean aperture
// once, scaled to fit the view with the frames' display aspect kept, centred and
// letterboxed on transparent black; the view fills its container, so the picture follows
// the window's size. (This is the sound form of a design that drew the frame 1:1 and again
// stretched into 400 x 300 at the lower left: a doubled, distorted picture.) Drawing
// anywhere but the screen (printing, rendering into an image) draws the dirty area of the
// image at its own size only.
//
// Drawn with QPainter, so the same pixels come out on every platform plugin, offscreen
// included. Rectangles are in the view's own coordinates with the origin at the lower left;
// Qt's are converted at the edges.
//
// A deferred frame (see PixelBuffer.h) drawn 1:1 onto an image device (the window's
// backing store) is decoded straight into it the first time it is drawn; any other draw
// makes the frame's pixels and draws those, scaled by one bilinear pass on this thread
// straight into an image device's pixels (Qt's smooth scaling where that cannot be).
// A frame replaced before it is drawn is never decoded. A frame that does not decode is dropped: the
// last one drawn is shown again.
//
// Main thread only.
#include <QWidget>

#include <cstdint>
#include <vector>

#include "Codecs/PixelBuffer.h"

class SampleCIView : public QWidget {
  Q_OBJECT

public:
  // The shared pixel format every view is made with: accelerated (73), no fallback (72),
  // colour size (8) 32, ended by 0.
  struct PixelFormat {
    std::vector<uint32_t> attributes;
  };
  static const PixelFormat& defaultPixelFormat();

  // initWithFrame:
  explicit SampleCIView(const CGRect& frame, QWidget* parent = nullptr);
  ~SampleCIView() override;

  const CIImageRef& image() const { return _image; }
  void setImage(const CIImageRef& image, const CGRect& dirtyRect);
  void setImage(const CIImageRef& image);
  void setCleanRect(const CGRect& r) { _cleanRect = r; }
  CGRect cleanRect() const { return _cleanRect; }
  void setDisplaySize(const CGSize& s) { _displaySize = s; }
  CGSize displaySize() const { return _displaySize; }

  // The smallest image, in device pixels, that draws this view as a frame of `frame` size
  // would: the size of the fitted picture (the decoder may deliver frames scaled down to
  // it, never below). The frame's own size while the view has no size yet.
  CGSize imagePixelsNeeded(const CGSize& frame) const;

  void setNeedsDisplay(bool flag);
  void setNeedsDisplayInRect(const CGRect& r);

  // The view's bounds: (0, 0, width, height).
  CGRect bounds() const;
  // The window the view sits in, or none while it is in no container.
  QWidget* hostWindow() const;
  void removeFromSuperview();

  void prepareOpenGL();
  virtual void viewBoundsDidChange(const CGRect& bounds);
  void updateMatrices();
  // One display pass over the dirty rectangle, into `painter` (which paints the view's
  // area with Qt's top-left origin).
  void drawRect(QPainter& painter, const CGRect& dirty, bool toScreen);
  // Where the picture lands in the view (Qt coordinates) for a clean aperture: the
  // largest rectangle of the display aspect that fits, centred.
  QRectF pictureRect(const CGRect& clean) const;

  // What a display pass did, for diagnostics and tests.
  const CGRect& lastBounds() const { return _lastBounds; }
  uint64_t matrixUpdates() const { return mMatrixUpdates; }
  uint64_t boundsChangeCalls() const { return mBoundsChangeCalls; }
  bool contextMade() const { return _contextMade; }
  // Area marked as needing display since the last pass (empty when none), Qt coordinates.
  QRect pendingDirty() const { return mPendingDirty; }
  uint64_t displayPasses() const { return mDisplayPasses; }
  QSize sizeHint() const override { return mFrameSize; }

protected:
  void paintEvent(QPaintEvent* event) override;

private:
  enum class Direct { NotTaken, Drawn, Failed };
  // The screen pass's picture and bars; false when the image is a frame that did not decode.
  bool drawPicture(QPainter& painter, const QRect& clip);
  Direct decodeIntoDevice(QPainter& painter, const QRectF& picture, const QRect& clip,
                          const CGRect& clean, CVPixelBuffer& buffer);
  // The image the painter draws on when its pixels can be written directly over `area`
  // (Qt coordinates of the view), with the view's offset in it; none otherwise.
  static QImage* imageDevice(QPainter& painter, const QRect& area, QPoint* offset);
  bool scaleIntoDevice(QPainter& painter, const QRectF& picture, const QRect& clip,
                       const CGRect& clean, const QImage& src);
  QRect toQt(const CGRect& r) const;
  CGRect fromQt(const QRect& r) const;

  // main thread; fields in declaration order
  bool _contextMade = false; // the drawing context, made at the first draw
  CIImageRef _image;
  CGRect _lastBounds;
  CGRect _cleanRect;
  CGSize _displaySize;

  CIImageRef mLastDrawn; // shown again in place of a frame that does not decode
  CIImageRef mDirect;    // the frame last decoded straight into the device
  bool mPrepared = false;
  QColor mClearColor = Qt::black;
  QSize mFrameSize;
  QRect mPendingDirty;
  uint64_t mMatrixUpdates = 0;
  uint64_t mBoundsChangeCalls = 0;
  uint64_t mDisplayPasses = 0;
  // The scaling pass's tables, kept from frame to frame.
  struct Tap {
    int index;
    uint32_t weight; // of the next column, in 256ths
    int16_t mul[8];  // (256 - weight) four times, then weight four times
  };
  std::vector<Tap> mColumns;
  std::vector<uint32_t> mRow;
};
