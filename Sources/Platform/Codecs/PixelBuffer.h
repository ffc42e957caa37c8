#pragma once
// Decoded frames: a reference-counted pixel buffer (32-bit xRGB, the layout QImage calls
// Format_RGB32) with its clean aperture, and the image a view draws from it. The image
// wraps the buffer's memory without a copy and keeps the buffer alive.
//
// Threads: a buffer is filled by its decompression session on the main thread and only
// read afterwards; the reference count is the only thing shared.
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

class CVPixelBuffer {
public:
  CVPixelBuffer(int width, int height);
  int width() const { return mWidth; }
  int height() const { return mHeight; }
  int bytesPerRow() const { return mStride; }
  uint8_t* baseAddress() { return mPixels.data(); }
  const uint8_t* baseAddress() const { return mPixels.data(); }
  CGRect cleanRect() const { return mClean; }
  void setCleanRect(CGRect r) { mClean = r; }
  // The pixels as an image, sharing the memory (valid while the buffer lives).
  QImage imageView() const;

private:
  int mWidth;
  int mHeight;
  int mStride;
  std::vector<uint8_t> mPixels;
  CGRect mClean;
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
  const QImage& qimage() const { return mImage; }
  // Extent in image coordinates: (0, 0, width, height).
  CGRect extent() const;
  const CVImageBufferRef& buffer() const { return mBuffer; }

private:
  CVImageBufferRef mBuffer;
  QImage mImage;
};
using CIImageRef = std::shared_ptr<CIImage>;
