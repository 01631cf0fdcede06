// The bilinear scaler, in 8-bit fixed point: each weight is rounded to
// the nearest 256th, which moves a channel by less than one before its
// final rounding, so every pixel is within one of the exact formula's (and
// equal to it when every weight is a whole 256th, as at 2880 to 1280).
#include <cstdint>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/img/img.h"

namespace hv::img {
namespace {

// For one destination coordinate: the two source neighbours and the
// weight of the second, in 256ths (0 to 256).
struct Tap {
  int lo, hi;
  uint32_t w1;
};

std::vector<Tap> Taps(int dst, int src) {
  std::vector<Tap> taps(static_cast<size_t>(dst));
  for (int d = 0; d < dst; d++) {
    const double s = (d + 0.5) * src / dst - 0.5;
    Tap t{0, 0, 0};
    if (s > 0) {
      const int lo = static_cast<int>(s);
      if (lo >= src - 1) {
        t = {src - 1, src - 1, 0};
      } else {
        t = {lo, lo + 1, static_cast<uint32_t>((s - lo) * 256 + 0.5)};
      }
    }
    taps[static_cast<size_t>(d)] = t;
  }
  return taps;
}

}  // namespace

RGBA ScaleBilinear(const View& src, int width, int height) {
  RGBA out = RGBA::New(width, height);
  if (width <= 0 || height <= 0 || src.width <= 0 || src.height <= 0) return out;
  const std::vector<Tap> xs = Taps(width, src.width), ys = Taps(height, src.height);
  uint8_t* dst = out.pix.data();
  // A row at a time: the two source rows blended over their whole width,
  // sixteen bytes at a time, then pairs of columns of the blend. The sum
  // is p * wx * wy over 65536, rounded half up.
  const size_t rowLen = static_cast<size_t>(src.width) * 4;
  std::vector<uint16_t> blended(rowLen);
  for (const Tap& ty : ys) {
    const uint8_t* r0 = src.pix + static_cast<ptrdiff_t>(ty.lo) * src.stride;
    const uint8_t* r1 = src.pix + static_cast<ptrdiff_t>(ty.hi) * src.stride;
    const auto wy1 = static_cast<uint16_t>(ty.w1);
    const auto wy0 = static_cast<uint16_t>(256 - ty.w1);
    uint16_t* b = blended.data();
    size_t i = 0;
#if defined(__SSE2__)
    // Each sum is at most 255 * 256, so 16-bit lanes hold it exactly.
    const __m128i zero = _mm_setzero_si128();
    const __m128i w0 = _mm_set1_epi16(static_cast<short>(wy0));
    const __m128i w1 = _mm_set1_epi16(static_cast<short>(wy1));
    for (; i + 16 <= rowLen; i += 16) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r0 + i));
      const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r1 + i));
      const __m128i low = _mm_add_epi16(_mm_mullo_epi16(_mm_unpacklo_epi8(a, zero), w0),
                                        _mm_mullo_epi16(_mm_unpacklo_epi8(c, zero), w1));
      const __m128i high = _mm_add_epi16(_mm_mullo_epi16(_mm_unpackhi_epi8(a, zero), w0),
                                         _mm_mullo_epi16(_mm_unpackhi_epi8(c, zero), w1));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(b + i), low);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(b + i + 8), high);
    }
#endif
    for (; i < rowLen; ++i) b[i] = static_cast<uint16_t>(r0[i] * wy0 + r1[i] * wy1);
    for (const Tap& tx : xs) {
      const uint16_t* lo = b + static_cast<size_t>(tx.lo) * 4;
      const uint16_t* hi = b + static_cast<size_t>(tx.hi) * 4;
      const uint32_t w1 = tx.w1, w0 = 256 - w1;
      for (int c = 0; c < 4; c++) *dst++ = static_cast<uint8_t>((lo[c] * w0 + hi[c] * w1 + 32768) >> 16);
    }
  }
  return out;
}

}  // namespace hv::img
