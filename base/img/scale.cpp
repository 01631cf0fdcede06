// The bilinear scaler.
#include <algorithm>
#include <cmath>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/img/img.h"

namespace hv::img {
namespace {

// For one destination coordinate: the two source neighbours and the
// weight of the second.
struct Tap {
  int lo, hi;
  float frac;
};

std::vector<Tap> Taps(int dst, int src) {
  std::vector<Tap> taps(static_cast<size_t>(dst));
  double scale = static_cast<double>(src) / dst;
  for (int d = 0; d < dst; d++) {
    double s = (d + 0.5) * scale - 0.5;
    Tap t;
    if (s <= 0) {
      t = {0, 0, 0};
    } else {
      int lo = static_cast<int>(s);
      if (lo >= src - 1) {
        t = {src - 1, src - 1, 0};
      } else {
        t = {lo, lo + 1, static_cast<float>(s - lo)};
      }
    }
    taps[static_cast<size_t>(d)] = t;
  }
  return taps;
}

// Whether every weight is a whole number of 256ths, as it is for common
// ratios (2.25 puts every centre on an eighth of a pixel).
bool In256ths(const std::vector<Tap>& taps) {
  return std::all_of(taps.begin(), taps.end(), [](const Tap& t) {
    const float w = t.frac * 256;
    return w == std::floor(w);
  });
}

// The same pixels as the float form below when every weight is a whole
// number of 256ths: then each product and sum there is exact in a float
// (at most 24 significant bits), so both compute sum(p * wx * wy) / 65536
// exactly and round it half up. Here that sum is an integer, built a row
// at a time: the two source rows blended over their whole width, sixteen
// bytes at a time, then pairs of columns.
void Scale256ths(const View& src, const std::vector<Tap>& xs, const std::vector<Tap>& ys, uint8_t* dst) {
  const size_t rowLen = static_cast<size_t>(src.width) * 4;
  std::vector<uint16_t> blended(rowLen);
  std::vector<uint32_t> wx1(xs.size());
  for (size_t x = 0; x < xs.size(); ++x) wx1[x] = static_cast<uint32_t>(xs[x].frac * 256);
  for (const Tap& ty : ys) {
    const uint8_t* r0 = src.pix + static_cast<ptrdiff_t>(ty.lo) * src.stride;
    const uint8_t* r1 = src.pix + static_cast<ptrdiff_t>(ty.hi) * src.stride;
    const auto wy1 = static_cast<uint16_t>(ty.frac * 256);
    const auto wy0 = static_cast<uint16_t>(256 - wy1);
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
    for (size_t x = 0; x < xs.size(); ++x) {
      const uint16_t* lo = b + static_cast<size_t>(xs[x].lo) * 4;
      const uint16_t* hi = b + static_cast<size_t>(xs[x].hi) * 4;
      const uint32_t w1 = wx1[x], w0 = 256 - w1;
      for (int c = 0; c < 4; c++) *dst++ = static_cast<uint8_t>((lo[c] * w0 + hi[c] * w1 + 32768) >> 16);
    }
  }
}

}  // namespace

RGBA ScaleBilinear(const View& src, int width, int height) {
  RGBA out = RGBA::New(width, height);
  if (width <= 0 || height <= 0 || src.width <= 0 || src.height <= 0) return out;
  std::vector<Tap> xs = Taps(width, src.width), ys = Taps(height, src.height);
  uint8_t* dst = out.pix.data();
  if (In256ths(xs) && In256ths(ys)) {
    Scale256ths(src, xs, ys, dst);
    return out;
  }
  for (const Tap& ty : ys) {
    const uint8_t* r0 = src.pix + static_cast<ptrdiff_t>(ty.lo) * src.stride;
    const uint8_t* r1 = src.pix + static_cast<ptrdiff_t>(ty.hi) * src.stride;
    float wy1 = ty.frac, wy0 = 1 - ty.frac;
    for (const Tap& tx : xs) {
      const uint8_t* p00 = r0 + tx.lo * 4;
      const uint8_t* p01 = r0 + tx.hi * 4;
      const uint8_t* p10 = r1 + tx.lo * 4;
      const uint8_t* p11 = r1 + tx.hi * 4;
      float wx1 = tx.frac, wx0 = 1 - tx.frac;
      for (int c = 0; c < 4; c++) {
        float v = (p00[c] * wx0 + p01[c] * wx1) * wy0 + (p10[c] * wx0 + p11[c] * wx1) * wy1;
        *dst++ = static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L));
      }
    }
  }
  return out;
}

}  // namespace hv::img
