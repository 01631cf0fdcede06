// The bilinear scaler.
#include <algorithm>
#include <cmath>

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

}  // namespace

RGBA ScaleBilinear(const View& src, int width, int height) {
  RGBA out = RGBA::New(width, height);
  if (width <= 0 || height <= 0 || src.width <= 0 || src.height <= 0) return out;
  std::vector<Tap> xs = Taps(width, src.width), ys = Taps(height, src.height);
  uint8_t* dst = out.pix.data();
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
