#include "JPEGDecoder.h"

#include <turbojpeg.h>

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

int JPEGDecoder::eighthsFor(int width, int height, int minWidth, int minHeight)
{
  if (minWidth <= 0 && minHeight <= 0)
    return kFull;
  for (int n = 1; n < kFull; ++n)
    if (scaledSize(width, n) >= minWidth && scaledSize(height, n) >= minHeight)
      return n;
  return kFull;
}

bool JPEGDecoder::decode(const uint8_t* data, size_t size, int eighths, bool fastDCT, uint8_t* dst,
                         int stride)
{
  if (!mHandle || mHeader.width <= 0 || eighths < 1 || eighths > kFull)
    return false;
  const int w = scaledSize(mHeader.width, eighths), h = scaledSize(mHeader.height, eighths);
  // Camera bytes are outside input: refuse progressive files with absurd scan counts.
  int flags = TJFLAG_FASTUPSAMPLE | TJFLAG_LIMITSCANS;
  if (fastDCT)
    flags |= TJFLAG_FASTDCT;
  // BGRA: the fourth byte is 0xFF, as an xRGB32 image wants it.
  if (tjDecompress2(mHandle, data, static_cast<unsigned long>(size), dst, w, stride, h, TJPF_BGRA,
                    flags) != 0)
    return false; // warnings too: the other decoder judges the frame
  return true;
}

} // namespace kvcodec
