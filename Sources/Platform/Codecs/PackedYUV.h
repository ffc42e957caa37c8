#pragma once
// Packed 8-bit 4:2:2 Y'CbCr (video range) straight into xRGB32 pixel buffers: the raw
// camera formats "2vuy" (Cb Y0 Cr Y1) and "yuvs" (Y0 Cb Y1 Cr). One pass, fixed-point,
// each chroma pair shared by its two pixels; BT.601 or BT.709 matrix.
//
// Threads: plain functions; the tables are built once, thread-safely.
#include <cstddef>
#include <cstdint>

enum class PackedYUVOrder { UYVY, YUYV };

// `src` holds height rows of width * 2 bytes (srcStride apart); `dst` height rows of
// width 32-bit pixels (dstStride bytes apart). Width must be even.
void convertPackedYUVToRGB32(const uint8_t* src, size_t srcStride, PackedYUVOrder order, bool bt709,
                             int width, int height, uint8_t* dst, size_t dstStride);

// The same at half size, for a view that draws the picture at half size or less: width / 2
// x (height + 1) / 2 pixels, each from 2 x 2 of the source (an odd last row pairs with
// itself), averaged before the conversion.
void convertPackedYUVToRGB32Half(const uint8_t* src, size_t srcStride, PackedYUVOrder order,
                                 bool bt709, int width, int height, uint8_t* dst, size_t dstStride);

// The same packed 4:2:2 into full-range planar 4:2:2 (what the JPEG encoder takes): luma
// lround((v - 16) * 255 / 219), chroma lround((v - 128) * 255 / 224) + 128, clamped.
// `y` holds height rows of width bytes, `u` and `v` height rows of width / 2.
void convertPackedYUVToFullRangePlanar(const uint8_t* src, size_t srcStride, PackedYUVOrder order,
                                       int width, int height, uint8_t* y, size_t yStride,
                                       uint8_t* u, size_t uStride, uint8_t* v, size_t vStride);

// The same packed 4:2:2 into video-range planar 4:2:0 (what the H.264 encoder takes): luma
// as it is, each chroma sample the rounded-up mean of an even row's and the row below's
// ((a + b + 1) / 2; an odd last row with itself). `u` and `v` hold (height + 1) / 2 rows.
void convertPackedYUVToPlanar420(const uint8_t* src, size_t srcStride, PackedYUVOrder order,
                                 int width, int height, uint8_t* y, size_t yStride, uint8_t* u,
                                 size_t uStride, uint8_t* v, size_t vStride);
