#pragma once
// Decoded frames: a reference-counted pixel buffer (32-bit xRGB, the layout QImage calls
// Format_RGB32) with its clean aperture, and the image a view draws from it. The image
// wraps the buffer's memory without a copy and keeps the buffer alive.
//
// A buffer may be deferred: it holds the frame's compressed bytes and the decoder that
// takes them, and its pixels are made when first wanted. A view drawing it 1:1 decodes it
// straight into the pixels it draws on (the window's backing store), so the frame is
// written once and never copied.
//
// Threads: a buffer is filled by its decompression session on the main thread and only
// read afterwards, there too; the reference count is the only thing shared.
#include <QImage>

#include <cstdint>
#include <memory>
#include <vector>

struct CGPoint {
  float x = 0, y = 0;
};
struct CGSize {
  float width = 0, height = 0;
  bool operator==(const CGSize&) const = default;
};
struct CGRect {
  CGPoint origin;
  CGSize size;
  bool operator==(const CGRect& o) const
  {
    return origin.x == o.origin.x && origin.y == o.origin.y && size == o.size;
  }
};
inline CGRect CGRectMake(float x, float y, float w, float h) { return {{x, y}, {w, h}}; }

// What makes a deferred buffer's pixels. Shared by the session and the frames it handed
// out: a frame may be drawn after its session is gone.
class CVFrameDecoder {
public:
  virtual ~CVFrameDecoder() = default;
  // Decodes `bytes` into width x height pixels at `dst`; false when it did not decode
  // cleanly (`dst` may be half written then).
  virtual bool decode(const std::vector<uint8_t>& bytes, int width, int height, uint8_t* dst,
                      int stride) = 0;
  // A frame that did not decode when wanted: it is dropped.
  virtual void failed() = 0;
};

class CVPixelBuffer {
public:
  // `allocate` false: no pixel memory until a deferred frame's pixels are made.
  CVPixelBuffer(int width, int height, bool allocate = true);
  int width() const { return mWidth; }
  int height() const { return mHeight; }
  int bytesPerRow() const { return mStride; }
  uint8_t* baseAddress() { return mPixels.data(); }
  const uint8_t* baseAddress() const { return mPixels.data(); }
  CGRect cleanRect() const { return mClean; }
  void setCleanRect(CGRect r) { mClean = r; }
  // The pixels as an image, sharing the memory (valid while the buffer lives).
  QImage imageView() const;

  // Makes this buffer a deferred frame of `size` compressed bytes (copied).
  void defer(std::shared_ptr<CVFrameDecoder> decoder, const uint8_t* bytes, size_t size);
  // A deferred frame whose pixels are not made yet.
  bool deferred() const { return mDecoder && !mMade; }
  // Decodes a deferred frame into `dst` (this buffer's size, `stride` bytes a row), the
  // buffer staying deferred. False when the frame did not decode cleanly, now or before.
  bool decodeInto(uint8_t* dst, int stride);
  // Makes a deferred frame's pixels in the buffer's own memory; false when the frame did
  // not decode cleanly. True at once for a buffer that is not deferred.
  bool makePixels();

private:
  bool decodeOnce(uint8_t* dst, int stride);

  int mWidth;
  int mHeight;
  int mStride;
  std::vector<uint8_t> mPixels;
  CGRect mClean;
  std::shared_ptr<CVFrameDecoder> mDecoder; // set for a deferred frame
  std::vector<uint8_t> mBytes;
  bool mMade = false;   // the deferred frame's pixels are in mPixels
  bool mFailed = false; // it did not decode: never tried again
};
using CVPixelBufferRef = std::shared_ptr<CVPixelBuffer>;
using CVImageBufferRef = CVPixelBufferRef;

// The clean aperture in image coordinates (origin at the lower left).
CGRect CVImageBufferGetCleanRect(const CVImageBufferRef& buffer);

// Pixel buffer attributes a session is asked for.
inline constexpr const char* kCVPixelBufferOpenGLCompatibilityKey = "OpenGLCompatibility";
struct CVPixelBufferAttributes {
  bool openGLCompatibility = false;
};

// The image a preview view holds: the buffer's pixels, drawable by QPainter as they are.
class CIImage {
public:
  static std::shared_ptr<CIImage> imageWithCVImageBuffer(CVImageBufferRef buffer);
  // An image of pixels of our own (tests, stills).
  static std::shared_ptr<CIImage> imageWithQImage(QImage image);
  // The pixels; a deferred frame's are made here (see makePixels).
  const QImage& qimage() const;
  // Makes a deferred frame's pixels; false when it did not decode cleanly.
  bool makePixels() const;
  QSize size() const { return mSize; }
  // Every pixel opaque: a frame's always are.
  bool opaque() const { return mBuffer || !mImage.hasAlphaChannel(); }
  // Extent in image coordinates: (0, 0, width, height).
  CGRect extent() const;
  const CVImageBufferRef& buffer() const { return mBuffer; }

private:
  CVImageBufferRef mBuffer;
  mutable QImage mImage; // a deferred frame's made when first wanted
  QSize mSize;
};
using CIImageRef = std::shared_ptr<CIImage>;
