// The conversions run once per pixel of every raw frame: vectorised here whatever the
// build's optimisation level (the RGB one by the compiler, with an AVX2 variant picked at
// load time where the CPU has it; the planar one by hand in SSE2, which the compiler's
// stride-4 loads made four times slower).
#pragma GCC optimize("O3")

#include "PackedYUV.h"

#include <algorithm>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

const Coefficients& coefficients(bool bt709)
{
  static const Coefficients c601 = makeCoefficients(false);
  static const Coefficients c709 = makeCoefficients(true);
  return bt709 ? c709 : c601;
}

// Where a pixel pair's samples sit in each packed order.
struct PairLayout {
  int cb, y0, cr, y1;
};
constexpr PairLayout pairLayout(bool uyvy)
{
  return uyvy ? PairLayout{0, 1, 2, 3} : PairLayout{1, 0, 3, 2};
}

inline uint32_t channel(int32_t v) { return uint32_t(std::clamp((v + 32768) >> 16, 0, 255)); }

} // namespace

// Clang 14 (the fuzz build's compiler) gives a target_clones definition a name apart from
// the plain declaration callers use, so only GCC builds get the AVX2 clone.
#if defined(__clang__)
#define KV_AVX2_CLONES
#else
#define KV_AVX2_CLONES __attribute__((target_clones("avx2", "default")))
#endif

KV_AVX2_CLONES void convertPackedYUVToRGB32(const uint8_t* src, size_t srcStride,
                                            PackedYUVOrder order, bool bt709, int width, int height,
                                            uint8_t* dst, size_t dstStride)
{
  const Coefficients k = coefficients(bt709);
  const auto [cbAt, y0At, crAt, y1At] = pairLayout(order == PackedYUVOrder::UYVY);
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

// Half size: each pixel from a pair of two rows (2 x 2 pixels), luma averaged over the four
// and chroma over the two rows before the one conversion, as a 2:1 area-averaging scale of
// the full-size picture gives to within rounding.
KV_AVX2_CLONES void convertPackedYUVToRGB32Half(const uint8_t* src, size_t srcStride,
                                                PackedYUVOrder order, bool bt709, int width,
                                                int height, uint8_t* dst, size_t dstStride)
{
  const Coefficients k = coefficients(bt709);
  const auto [cbAt, y0At, crAt, y1At] = pairLayout(order == PackedYUVOrder::UYVY);
  const int pairs = width / 2;
  for (int row = 0; row < (height + 1) / 2; ++row) {
    const uint8_t* s0 = src + size_t(2 * row) * srcStride;
    // An odd last row pairs with itself.
    const uint8_t* s1 = 2 * row + 1 < height ? s0 + srcStride : s0;
    auto* d = reinterpret_cast<uint32_t*>(dst + size_t(row) * dstStride);
    for (int p = 0; p < pairs; ++p) {
      const uint8_t* a = s0 + 4 * p;
      const uint8_t* b = s1 + 4 * p;
      const int32_t u = ((int32_t(a[cbAt]) + b[cbAt] + 1) >> 1) - 128;
      const int32_t v = ((int32_t(a[crAt]) + b[crAt] + 1) >> 1) - 128;
      const int32_t yy = (int32_t(a[y0At]) + a[y1At] + b[y0At] + b[y1At] + 2) >> 2;
      const int32_t y = (yy - 16) * k.y;
      const int32_t r = k.rv * v, g = -k.gu * u - k.gv * v, bl = k.bu * u;
      d[p] = 0xff000000u | channel(y + r) << 16 | channel(y + g) << 8 | channel(y + bl);
    }
  }
}

namespace {
// Video range to full range, exactly lround((v - 16) * 255 / 219) and
// lround((v - 128) * 255 / 224) + 128 clamped to 0..255, as integer arithmetic (checked
// against the rounding formula for every byte value); the SSE2 loop below does the same sums.
inline uint8_t lumaToFull(int32_t v)
{
  return uint8_t(std::clamp((v * 2385 - 37174) >> 11, 0, 255));
}
inline uint8_t chromaToFull(int32_t v)
{
  return uint8_t(std::clamp((v * 4663 - 70512) >> 12, 0, 255));
}

#if defined(__SSE2__)
// 16 pixels at a time with the same integer arithmetic: multiply-add in 32-bit lanes
// (the offset as a second factor, since it does not fit in 16 bits), arithmetic shift,
// and the saturating packs doing the clamp to 0..255.
inline __m128i fullRange16(__m128i v, __m128i factors, __m128i two, int shift)
{
  const __m128i lo = _mm_srai_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(v, two), factors), shift);
  const __m128i hi = _mm_srai_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(v, two), factors), shift);
  return _mm_packs_epi32(lo, hi);
}

// Returns the pairs it converted (a multiple of 8).
int fullRangePlanarSSE2(const uint8_t* s, bool uyvy, int pairs, uint8_t* Y, uint8_t* U, uint8_t* V)
{
  const __m128i lowBytes = _mm_set1_epi16(0x00FF);
  // (v * 2385 - 37174) >> 11 and (v * 4663 - 70512) >> 12 as v * a + 2 * b, resp. 4 * b.
  const __m128i lumaFactors = _mm_set1_epi32(int32_t(uint32_t(uint16_t(-18587)) << 16 | 2385));
  const __m128i chromaFactors = _mm_set1_epi32(int32_t(uint32_t(uint16_t(-17628)) << 16 | 4663));
  const __m128i two = _mm_set1_epi16(2), four = _mm_set1_epi16(4);
  int p = 0;
  for (; p + 8 <= pairs; p += 8) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 4 * p));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 4 * p + 16));
    // 16-bit lanes: luma in one byte of each, chroma (Cb, Cr alternating) in the other.
    const __m128i ya = uyvy ? _mm_srli_epi16(a, 8) : _mm_and_si128(a, lowBytes);
    const __m128i yb = uyvy ? _mm_srli_epi16(b, 8) : _mm_and_si128(b, lowBytes);
    const __m128i ca = uyvy ? _mm_and_si128(a, lowBytes) : _mm_srli_epi16(a, 8);
    const __m128i cb = uyvy ? _mm_and_si128(b, lowBytes) : _mm_srli_epi16(b, 8);
    const __m128i luma = _mm_packus_epi16(fullRange16(ya, lumaFactors, two, 11),
                                          fullRange16(yb, lumaFactors, two, 11));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(Y + 2 * p), luma);
    // Cb Cr Cb Cr ... as bytes, then split.
    const __m128i chroma = _mm_packus_epi16(fullRange16(ca, chromaFactors, four, 12),
                                            fullRange16(cb, chromaFactors, four, 12));
    const __m128i cbs = _mm_packus_epi16(_mm_and_si128(chroma, lowBytes), _mm_setzero_si128());
    const __m128i crs = _mm_packus_epi16(_mm_srli_epi16(chroma, 8), _mm_setzero_si128());
    _mm_storel_epi64(reinterpret_cast<__m128i*>(U + p), cbs);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(V + p), crs);
  }
  return p;
}
#endif
} // namespace

void convertPackedYUVToFullRangePlanar(const uint8_t* src, size_t srcStride, PackedYUVOrder order,
                                       int width, int height, uint8_t* y, size_t yStride,
                                       uint8_t* u, size_t uStride, uint8_t* v, size_t vStride)
{
  const bool uyvy = order == PackedYUVOrder::UYVY;
  const auto [cbAt, y0At, crAt, y1At] = pairLayout(uyvy);
  const int pairs = width / 2;
  for (int row = 0; row < height; ++row) {
    const uint8_t* s = src + size_t(row) * srcStride;
    uint8_t* Y = y + size_t(row) * yStride;
    uint8_t* U = u + size_t(row) * uStride;
    uint8_t* V = v + size_t(row) * vStride;
    int p = 0;
#if defined(__SSE2__)
    p = fullRangePlanarSSE2(s, uyvy, pairs, Y, U, V);
#endif
    for (; p < pairs; ++p) {
      const uint8_t* q = s + 4 * p;
      Y[2 * p] = lumaToFull(q[y0At]);
      Y[2 * p + 1] = lumaToFull(q[y1At]);
      U[p] = chromaToFull(q[cbAt]);
      V[p] = chromaToFull(q[crAt]);
    }
  }
}

namespace {
#if defined(__SSE2__)
// 16 pixels at a time: luma bytes picked out, chroma rows averaged with the byte average
// ((a + b + 1) >> 1, the scalar sum) and split. Returns the pairs it converted.
int videoRange420SSE2(const uint8_t* s0, const uint8_t* s1, bool uyvy, bool withChroma, int pairs,
                      uint8_t* Y, uint8_t* U, uint8_t* V)
{
  const __m128i lowBytes = _mm_set1_epi16(0x00FF);
  auto luma = [&](__m128i x) { return uyvy ? _mm_srli_epi16(x, 8) : _mm_and_si128(x, lowBytes); };
  auto chroma = [&](__m128i x) { return uyvy ? _mm_and_si128(x, lowBytes) : _mm_srli_epi16(x, 8); };
  int p = 0;
  for (; p + 8 <= pairs; p += 8) {
    const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s0 + 4 * p));
    const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s0 + 4 * p + 16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(Y + 2 * p), _mm_packus_epi16(luma(a0), luma(b0)));
    if (!withChroma)
      continue;
    const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s1 + 4 * p));
    const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s1 + 4 * p + 16));
    // Cb Cr Cb Cr ... of each row as bytes, averaged, then split.
    const __m128i c0 = _mm_packus_epi16(chroma(a0), chroma(b0));
    const __m128i c1 = _mm_packus_epi16(chroma(a1), chroma(b1));
    const __m128i c = _mm_avg_epu8(c0, c1);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(U + p),
                     _mm_packus_epi16(_mm_and_si128(c, lowBytes), _mm_setzero_si128()));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(V + p),
                     _mm_packus_epi16(_mm_srli_epi16(c, 8), _mm_setzero_si128()));
  }
  return p;
}
#endif
} // namespace

void convertPackedYUVToPlanar420(const uint8_t* src, size_t srcStride, PackedYUVOrder order,
                                 int width, int height, uint8_t* y, size_t yStride, uint8_t* u,
                                 size_t uStride, uint8_t* v, size_t vStride)
{
  const bool uyvy = order == PackedYUVOrder::UYVY;
  const int yo = uyvy ? 1 : 0, uo = uyvy ? 0 : 1, vo = uyvy ? 2 : 3;
  const int pairs = width / 2;
  for (int row = 0; row < height; ++row) {
    const uint8_t* s0 = src + size_t(row) * srcStride;
    // Chroma from each even row and the one below it (an odd last row with itself).
    const bool withChroma = row % 2 == 0;
    const uint8_t* s1 = row + 1 < height ? s0 + srcStride : s0;
    uint8_t* Y = y + size_t(row) * yStride;
    uint8_t* U = u + size_t(row / 2) * uStride;
    uint8_t* V = v + size_t(row / 2) * vStride;
    int p = 0;
#if defined(__SSE2__)
    p = videoRange420SSE2(s0, s1, uyvy, withChroma, pairs, Y, U, V);
#endif
    for (int x = p; x < pairs; ++x) {
      Y[2 * x] = s0[4 * x + yo];
      Y[2 * x + 1] = s0[4 * x + yo + 2];
    }
    if (withChroma)
      for (int x = p; x < pairs; ++x) {
        U[x] = uint8_t((s0[4 * x + uo] + s1[4 * x + uo] + 1) / 2);
        V[x] = uint8_t((s0[4 * x + vo] + s1[4 * x + vo] + 1) / 2);
      }
  }
}
