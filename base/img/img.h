// Images: decoding PNG, reading the size of a PNG or JPEG from its header,
// encoding PNG and baseline JPEG, and a bilinear scaler. Pixels are 8-bit
// RGBA, rows top to bottom.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"

namespace hv::img {

// Pixels owned or borrowed: `stride` bytes from one row to the next.
struct View {
  const uint8_t* pix = nullptr;
  int width = 0;
  int height = 0;
  int stride = 0;
};

struct RGBA {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pix;  // width * 4 bytes per row

  // A zeroed image.
  static RGBA New(int width, int height);
  View AsView() const { return {pix.data(), width, height, width * 4}; }
};

struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};

// Any PNG (palette, grey, 16-bit, interlaced, with or without alpha) as
// RGBA. Bad input is an error, never a crash.
Result<RGBA> DecodePNG(std::string_view data);
// The size in a PNG's header, without decoding the pixels.
Result<Size> PNGSize(std::string_view data);
// The size in a JPEG's frame header, without decoding the pixels.
Result<Size> JPEGSize(std::string_view data);

// PNG at zlib's fastest level (1), 8-bit RGBA.
Result<std::string> EncodePNG(const View& image);
// Baseline JPEG with 4:2:0 chroma at `quality` (1..100).
Result<std::string> EncodeJPEG(const View& image, int quality);

// `src` resampled to width x height by bilinear interpolation (each
// destination pixel from the four source pixels around its centre), with
// weights in 256ths: each channel is within one of the exact formula's.
RGBA ScaleBilinear(const View& src, int width, int height);

}  // namespace hv::img
