// The conversion runs once per pixel of every raw frame: vectorised here whatever the
// build's optimisation level, with an AVX2 variant picked at load time where the CPU has it.
#pragma GCC optimize("O3")

#include "PackedYUV.h"

#include <algorithm>
#include <cmath>

namespace {

// 16.16 fixed-point coefficients of one matrix, video range to full range folded in.
struct Coefficients {
  int32_t y, rv, gu, gv, bu;
};

Coefficients makeCoefficients(bool bt709)
{
  const double kr = bt709 ? 0.2126 : 0.299;
  const double kb = bt709 ? 0.0722 : 0.114;
  const double kg = 1.0 - kr - kb;
  const double ys = 255.0 / 219.0, cs = 255.0 / 224.0;
  auto fx = [](double v) { return int32_t(std::lround(v * 65536.0)); };
  return {fx(ys), fx(2.0 * (1.0 - kr) * cs), fx(2.0 * kb * (1.0 - kb) / kg * cs),
          fx(2.0 * kr * (1.0 - kr) / kg * cs), fx(2.0 * (1.0 - kb) * cs)};
}

inline uint32_t channel(int32_t v)
{
  return uint32_t(std::clamp((v + 32768) >> 16, 0, 255));
}

} // namespace

// Clang 14 (the fuzz build's compiler) gives a target_clones definition a name apart from
// the plain declaration callers use, so only GCC builds get the AVX2 clone.
#if defined(__clang__)
#define KV_AVX2_CLONES
#else
#define KV_AVX2_CLONES __attribute__((target_clones("avx2", "default")))
#endif

KV_AVX2_CLONES void
convertPackedYUVToRGB32(const uint8_t* src, size_t srcStride, PackedYUVOrder order, bool bt709,
                        int width, int height, uint8_t* dst, size_t dstStride)
{
  static const Coefficients c601 = makeCoefficients(false);
  static const Coefficients c709 = makeCoefficients(true);
  const Coefficients k = bt709 ? c709 : c601;
  const int cbAt = order == PackedYUVOrder::UYVY ? 0 : 1;
  const int y0At = order == PackedYUVOrder::UYVY ? 1 : 0;
  const int crAt = order == PackedYUVOrder::UYVY ? 2 : 3;
  const int y1At = order == PackedYUVOrder::UYVY ? 3 : 2;
  const int pairs = width / 2;
  for (int row = 0; row < height; ++row) {
    const uint8_t* s = src + size_t(row) * srcStride;
    auto* d = reinterpret_cast<uint32_t*>(dst + size_t(row) * dstStride);
    // Plain arithmetic on independent pairs, so the compiler can vectorise the loop.
    for (int p = 0; p < pairs; ++p) {
      const uint8_t* q = s + 4 * p;
      const int32_t u = int32_t(q[cbAt]) - 128, v = int32_t(q[crAt]) - 128;
      const int32_t r = k.rv * v, g = -k.gu * u - k.gv * v, b = k.bu * u;
      const int32_t y0 = (int32_t(q[y0At]) - 16) * k.y;
      const int32_t y1 = (int32_t(q[y1At]) - 16) * k.y;
      d[2 * p] = 0xff000000u | channel(y0 + r) << 16 | channel(y0 + g) << 8 | channel(y0 + b);
      d[2 * p + 1] = 0xff000000u | channel(y1 + r) << 16 | channel(y1 + g) << 8 | channel(y1 + b);
    }
  }
}

namespace {
// Video range to full range, exactly lround((v - 16) * 255 / 219) and
// lround((v - 128) * 255 / 224) + 128 clamped to 0..255, as integer arithmetic the compiler
// can vectorise (checked against the rounding formula for every byte value).
inline uint8_t lumaToFull(int32_t v) { return uint8_t(std::clamp((v * 2385 - 37174) >> 11, 0, 255)); }
inline uint8_t chromaToFull(int32_t v)
{
  return uint8_t(std::clamp((v * 4663 - 70512) >> 12, 0, 255));
}
} // namespace

KV_AVX2_CLONES void
convertPackedYUVToFullRangePlanar(const uint8_t* src, size_t srcStride, PackedYUVOrder order,
                                  int width, int height, uint8_t* y, size_t yStride, uint8_t* u,
                                  size_t uStride, uint8_t* v, size_t vStride)
{
  const int cbAt = order == PackedYUVOrder::UYVY ? 0 : 1;
  const int y0At = order == PackedYUVOrder::UYVY ? 1 : 0;
  const int crAt = order == PackedYUVOrder::UYVY ? 2 : 3;
  const int y1At = order == PackedYUVOrder::UYVY ? 3 : 2;
  const int pairs = width / 2;
  for (int row = 0; row < height; ++row) {
    const uint8_t* s = src + size_t(row) * srcStride;
    uint8_t* Y = y + size_t(row) * yStride;
    uint8_t* U = u + size_t(row) * uStride;
    uint8_t* V = v + size_t(row) * vStride;
    for (int p = 0; p < pairs; ++p) {
      const uint8_t* q = s + 4 * p;
      Y[2 * p] = lumaToFull(q[y0At]);
      Y[2 * p + 1] = lumaToFull(q[y1At]);
      U[p] = chromaToFull(q[cbAt]);
      V[p] = chromaToFull(q[crAt]);
    }
  }
}
