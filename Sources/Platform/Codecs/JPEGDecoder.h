#pragma once
// JPEG frames decoded by libjpeg-turbo straight into 32-bit xRGB pixels (the preview's
// layout), optionally DCT-scaled to n/8 of its size: one pass, no separate colour
// conversion, no threads. Chroma is replicated, not interpolated, as libswscale does for
// its unscaled YUV to RGB conversion, so both decoders draw the same picture to within the
// IDCT's rounding.
//
// It only takes what it decodes cleanly: a frame it cannot read, one with a colour space
// other than YCbCr or grey, or one whose decode warns (corrupt data) is left to the
// caller's other decoder, which decides whether the frame is bad.
//
// Threads: one decoder belongs to one thread at a time.
#include <cstddef>
#include <cstdint>

namespace kvcodec {

class JPEGDecoder {
public:
  JPEGDecoder();
  ~JPEGDecoder();
  JPEGDecoder(const JPEGDecoder&) = delete;
  JPEGDecoder& operator=(const JPEGDecoder&) = delete;

  // False when libjpeg-turbo could not be set up; nothing is decoded then.
  bool usable() const { return mHandle != nullptr; }

  struct Header {
    int width = 0;
    int height = 0;
  };
  // Reads the frame's size; false when this decoder does not take the frame.
  bool readHeader(const uint8_t* data, size_t size, Header* header);

  // The DCT scales are n/8, n from 1 to 8: the smallest n that keeps both sides of a
  // width x height picture at or above minWidth x minHeight (0 x 0 asks for full size).
  static constexpr int kFull = 8;
  static int eighthsFor(int width, int height, int minWidth, int minHeight);
  // One side decoded at eighths / 8 (rounded up, as the DCT scaling rounds).
  static int scaledSize(int size, int eighths) { return (size * eighths + 7) / 8; }

  // Decodes into `dst` (scaledSize(width) x scaledSize(height) pixels, `stride` bytes a
  // row). False when the frame did not decode cleanly; `dst` may be half written then.
  bool decode(const uint8_t* data, size_t size, int eighths, bool fastDCT, uint8_t* dst,
              int stride);

private:
  void* mHandle = nullptr; // tjhandle
  Header mHeader;
};

} // namespace kvcodec
