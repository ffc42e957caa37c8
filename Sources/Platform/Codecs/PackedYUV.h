#pragma once
// Packed 8-bit 4:2:2 Y'CbCr (video range) straight into xRGB32 pixel buffers: the raw
// camera formats "2vuy" (Cb Y0 Cr Y1) and "yuvs" (Y0 Cb Y1 Cr). One pass, table-driven,
// each chroma pair shared by its two pixels; BT.601 or BT.709 matrix.
//
// Threads: plain functions; the tables are built once, thread-safely.
#include <cstddef>
#include <cstdint>

enum class PackedYUVOrder { UYVY, YUYV };

// `src` holds height rows of width * 2 bytes (srcStride apart); `dst` height rows of
// width 32-bit pixels (dstStride bytes apart). Width must be even.
void convertPackedYUVToRGB32(const uint8_t* src, size_t srcStride, PackedYUVOrder order,
                             bool bt709, int width, int height, uint8_t* dst, size_t dstStride);
