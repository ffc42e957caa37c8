#include "JPEGDecoder.h"

#include <turbojpeg.h>

#include <initializer_list>

namespace kvcodec {

JPEGDecoder::JPEGDecoder() : mHandle(tjInitDecompress()) {}

JPEGDecoder::~JPEGDecoder()
{
  if (mHandle)
    tjDestroy(mHandle);
}

bool JPEGDecoder::readHeader(const uint8_t* data, size_t size, Header* header)
{
  mHeader = {};
  if (!mHandle || !data || size == 0 || size > 0x7fffffffu)
    return false;
  int w = 0, h = 0, subsamp = -1, colorspace = -1;
  if (tjDecompressHeader3(mHandle, data, static_cast<unsigned long>(size), &w, &h, &subsamp,
                          &colorspace) != 0)
    return false;
  if (w <= 0 || h <= 0 || subsamp < 0 || (colorspace != TJCS_YCbCr && colorspace != TJCS_GRAY))
    return false;
  mHeader = {w, h};
  if (header)
    *header = mHeader;
  return true;
}

int JPEGDecoder::divisorFor(int width, int height, int minWidth, int minHeight)
{
  if (minWidth <= 0 && minHeight <= 0)
    return 1;
  for (int d : {4, 2})
    if (scaledSize(width, d) >= minWidth && scaledSize(height, d) >= minHeight)
      return d;
  return 1;
}

bool JPEGDecoder::decode(const uint8_t* data, size_t size, int divisor, bool fastDCT,
                         uint8_t* dst, int stride)
{
  if (!mHandle || mHeader.width <= 0 || (divisor != 1 && divisor != 2 && divisor != 4))
    return false;
  const int w = scaledSize(mHeader.width, divisor), h = scaledSize(mHeader.height, divisor);
  // Camera bytes are outside input: refuse progressive files with absurd scan counts.
  int flags = TJFLAG_FASTUPSAMPLE | TJFLAG_LIMITSCANS;
  if (fastDCT)
    flags |= TJFLAG_FASTDCT;
  // BGRA: the fourth byte is 0xFF, as an xRGB32 image wants it.
  if (tjDecompress2(mHandle, data, static_cast<unsigned long>(size), dst, w, stride, h,
                    TJPF_BGRA, flags) != 0)
    return false; // warnings too: the other decoder judges the frame
  return true;
}

} // namespace kvcodec
