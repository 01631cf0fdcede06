#include "base/img/img.h"

#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdlib>
#include <tuple>

namespace hv::img {
namespace {

// A PNG of another form than ours, written with libpng's own writer:
// `bytesPerPixel` bytes of `depth`-bit samples per pixel, rows as given.
struct PngSpec {
  int width, height, colorType, depth;
  bool interlaced = false;
  std::vector<png_color> palette;
  std::vector<std::string> rows;
};

void Append(png_structp png, png_bytep data, png_size_t n) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<char*>(data), n);
}

std::string WritePng(const PngSpec& s) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  std::vector<png_bytep> rows;
  for (const auto& r : s.rows) rows.push_back(reinterpret_cast<png_bytep>(const_cast<char*>(r.data())));
  if (setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_write_struct(&png, &info);
    ADD_FAILURE() << "libpng failed to write the fixture";
    return {};
  }
  png_set_write_fn(png, &out, Append, nullptr);
  png_set_IHDR(png, info, s.width, s.height, s.depth, s.colorType,
               s.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (!s.palette.empty()) png_set_PLTE(png, info, s.palette.data(), static_cast<int>(s.palette.size()));
  png_write_info(png, info);
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

std::string Pixel(const RGBA& img, int x, int y) {
  size_t i = (static_cast<size_t>(y) * img.width + x) * 4;
  return std::string(reinterpret_cast<const char*>(&img.pix[i]), 4);
}

std::string Px(uint8_t r, uint8_t g, uint8_t b, uint8_t a) { return std::string{char(r), char(g), char(b), char(a)}; }

TEST(PNG, DecodesEveryForm) {
  struct Case {
    std::string name;
    PngSpec spec;
    std::string topLeft, bottomRight;
  } cases[] = {
      {"rgba", {2, 2, PNG_COLOR_TYPE_RGB_ALPHA, 8, false, {}, {Px(1, 2, 3, 4) + Px(0, 0, 0, 0), Px(0, 0, 0, 0) + Px(9, 8, 7, 255)}},
       Px(1, 2, 3, 4), Px(9, 8, 7, 255)},
      {"rgb", {2, 1, PNG_COLOR_TYPE_RGB, 8, false, {}, {std::string("\x0a\x14\x1e\x28\x32\x3c", 6)}},
       Px(10, 20, 30, 255), Px(40, 50, 60, 255)},
      {"grey", {2, 1, PNG_COLOR_TYPE_GRAY, 8, false, {}, {std::string("\x10\xf0", 2)}},
       Px(16, 16, 16, 255), Px(240, 240, 240, 255)},
      {"palette", {2, 1, PNG_COLOR_TYPE_PALETTE, 8, false, {{255, 0, 0}, {0, 0, 255}}, {std::string("\x01\x00", 2)}},
       Px(0, 0, 255, 255), Px(255, 0, 0, 255)},
      {"16-bit", {1, 2, PNG_COLOR_TYPE_RGB, 16, false, {}, {std::string("\xff\xff\x00\x00\x00\x00", 6), std::string("\x00\x00\x00\x00\xff\xff", 6)}},
       Px(255, 0, 0, 255), Px(0, 0, 255, 255)},
      {"interlaced", {3, 3, PNG_COLOR_TYPE_GRAY, 8, true, {}, {std::string("\x01\x02\x03", 3), std::string("\x04\x05\x06", 3), std::string("\x07\x08\x09", 3)}},
       Px(1, 1, 1, 255), Px(9, 9, 9, 255)},
  };
  for (const auto& c : cases) {
    std::string data = WritePng(c.spec);
    auto img = DecodePNG(data);
    ASSERT_TRUE(img.has_value()) << c.name << ": " << img.error().Message();
    EXPECT_EQ(img->width, c.spec.width) << c.name;
    EXPECT_EQ(img->height, c.spec.height) << c.name;
    EXPECT_EQ(Pixel(*img, 0, 0), c.topLeft) << c.name;
    EXPECT_EQ(Pixel(*img, img->width - 1, img->height - 1), c.bottomRight) << c.name;
    EXPECT_EQ(PNGSize(data).value(), (Size{c.spec.width, c.spec.height})) << c.name;
  }
}

TEST(PNG, BadInputIsAnError) {
  std::string good = WritePng({2, 2, PNG_COLOR_TYPE_GRAY, 8, false, {}, {"ab", "cd"}});
  std::string truncated = good.substr(0, good.size() - 20);
  std::string corrupt = good;
  corrupt[good.size() / 2] ^= 0x5a;
  std::string hugeHeader = good;
  hugeHeader[16] = 0x7f;  // width about two billion
  for (const auto& [name, data] : std::vector<std::pair<std::string, std::string>>{
           {"empty", ""}, {"not a PNG", "GIF89a"}, {"truncated", truncated}, {"corrupt", corrupt},
           {"signature only", good.substr(0, 8)}, {"huge header", hugeHeader}}) {
    EXPECT_FALSE(DecodePNG(data).has_value()) << name;
  }
  EXPECT_FALSE(PNGSize("GIF89a").has_value());
  EXPECT_FALSE(PNGSize(good.substr(0, 23)).has_value());
}

TEST(PNG, EncodeRoundTrips) {
  RGBA img = RGBA::New(3, 2);
  for (size_t i = 0; i < img.pix.size(); i++) img.pix[i] = static_cast<uint8_t>(i * 7);
  auto data = EncodePNG(img.AsView());
  ASSERT_TRUE(data.has_value());
  auto back = DecodePNG(*data);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->pix, img.pix);

  // A view with a wider stride: the padding is not part of the image.
  std::vector<uint8_t> padded(2 * 16, 0xee);
  std::copy_n(img.pix.begin(), 12, padded.begin());
  std::copy_n(img.pix.begin() + 12, 12, padded.begin() + 16);
  auto fromView = DecodePNG(EncodePNG(View{padded.data(), 3, 2, 16}).value());
  ASSERT_TRUE(fromView.has_value());
  EXPECT_EQ(fromView->pix, img.pix);
  EXPECT_FALSE(EncodePNG(View{nullptr, 0, 0, 0}).has_value());
}

TEST(JPEG, EncodeAndSize) {
  RGBA img = RGBA::New(33, 17);
  std::fill(img.pix.begin(), img.pix.end(), 200);
  auto data = EncodeJPEG(img.AsView(), 80);
  ASSERT_TRUE(data.has_value());
  ASSERT_GE(data->size(), 4u);
  EXPECT_EQ(data->substr(0, 2), "\xff\xd8");
  // Baseline: a SOF0 frame header, no progressive SOF2.
  EXPECT_NE(data->find("\xff\xc0"), std::string::npos);
  EXPECT_EQ(data->find("\xff\xc2"), std::string::npos);
  EXPECT_EQ(JPEGSize(*data).value(), (Size{33, 17}));
  EXPECT_FALSE(JPEGSize("\xff\xd8\xff").has_value());
  EXPECT_FALSE(JPEGSize("not a jpeg").has_value());
  auto low = EncodeJPEG(img.AsView(), 1), high = EncodeJPEG(img.AsView(), 100);
  ASSERT_TRUE(low && high);
  EXPECT_LT(low->size(), high->size());
}

TEST(Scale, Bilinear) {
  // Two columns, black and white: halving the width averages them.
  RGBA img = RGBA::New(2, 1);
  for (int c = 0; c < 4; c++) img.pix[static_cast<size_t>(4 + c)] = 255;
  img.pix[3] = 255;
  RGBA half = ScaleBilinear(img.AsView(), 1, 1);
  EXPECT_EQ(Pixel(half, 0, 0), Px(128, 128, 128, 255));

  // A flat image stays flat at any size.
  RGBA flat = RGBA::New(7, 5);
  std::fill(flat.pix.begin(), flat.pix.end(), 77);
  RGBA small = ScaleBilinear(flat.AsView(), 3, 2);
  for (uint8_t v : small.pix) EXPECT_EQ(v, 77);
}

// The bilinear formula exactly, one pixel at a time: the weight of the
// second neighbour is the centre's offset, each channel rounded half away
// from zero.
RGBA ExactBilinear(const RGBA& src, int width, int height) {
  auto taps = [](int dst, int n) {
    std::vector<std::tuple<int, int, double>> t;
    for (int d = 0; d < dst; d++) {
      double s = (d + 0.5) * n / dst - 0.5;
      int lo = s <= 0 ? 0 : static_cast<int>(s);
      if (s <= 0) {
        t.emplace_back(0, 0, 0.0);
      } else if (lo >= n - 1) {
        t.emplace_back(n - 1, n - 1, 0.0);
      } else {
        t.emplace_back(lo, lo + 1, s - lo);
      }
    }
    return t;
  };
  RGBA out = RGBA::New(width, height);
  auto xs = taps(width, src.width), ys = taps(height, src.height);
  for (int y = 0; y < height; y++) {
    auto [y0, y1, fy] = ys[static_cast<size_t>(y)];
    for (int x = 0; x < width; x++) {
      auto [x0, x1, fx] = xs[static_cast<size_t>(x)];
      for (int c = 0; c < 4; c++) {
        auto p = [&](int px, int py) { return src.pix[(static_cast<size_t>(py) * src.width + px) * 4 + c]; };
        double v =
            (p(x0, y0) * (1 - fx) + p(x1, y0) * fx) * (1 - fy) + (p(x0, y1) * (1 - fx) + p(x1, y1) * fx) * fy;
        out.pix[(static_cast<size_t>(y) * width + x) * 4 + c] = static_cast<uint8_t>(std::lround(v));
      }
    }
  }
  return out;
}

// Noise with many full-range steps between neighbours, where a weight's
// error shows most.
RGBA Noise(int width, int height, uint32_t seed) {
  RGBA img = RGBA::New(width, height);
  for (uint8_t& v : img.pix) {
    seed ^= seed << 13;  // xorshift
    seed ^= seed >> 17;
    seed ^= seed << 5;
    v = static_cast<uint8_t>(seed % 4 == 0 ? ((seed >> 2) % 2) * 255 : seed >> 8);
  }
  return img;
}

// The largest difference in a channel between the scaler and the formula.
int MostOff(int srcW, int srcH, int dstW, int dstH) {
  const RGBA src = Noise(srcW, srcH, static_cast<uint32_t>(srcW * 7919 + srcH));
  const RGBA got = ScaleBilinear(src.AsView(), dstW, dstH);
  const RGBA want = ExactBilinear(src, dstW, dstH);
  int most = 0;
  for (size_t i = 0; i < got.pix.size(); ++i) most = std::max(most, std::abs(got.pix[i] - want.pix[i]));
  return most;
}

// Every ratio is within one of the formula in each channel; ratios whose
// weights are whole 256ths (2.25 as from 2880x1800 to 1280x800, 1.5,
// halving, doubling) give it exactly, and so may a few pixels of another.
TEST(Scale, EveryPixelWithinOneOfTheFormula) {
  struct Case {
    int srcW, srcH, dstW, dstH;
    int most;
  } cases[] = {
      {45, 36, 20, 16, 0}, {6, 3, 4, 2, 0},     {8, 8, 4, 4, 0},     {4, 3, 8, 6, 0},
      {1, 1, 3, 3, 0},     {33, 21, 33, 21, 0}, {40, 1, 17, 1, 1},   {7, 5, 3, 2, 0},
      {13, 9, 5, 7, 1},    {3, 3, 10, 10, 1},   {97, 61, 41, 26, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MostOff(c.srcW, c.srcH, c.dstW, c.dstH), c.most)
        << c.srcW << "x" << c.srcH << " to " << c.dstW << "x" << c.dstH;
  }
}

// Screens to 1280 wide, as screenshots are sent: each axis's every weight,
// tried on a strip across the screen and one down it (the other axis kept,
// so its weights add no error). Many screens' ratios are whole 256ths.
TEST(Scale, ScreensTo1280WithinOneOfTheFormula) {
  struct Case {
    int w, h;
    int most;
  } cases[] = {
      {2880, 1800, 0}, {2560, 1600, 0}, {2560, 1440, 0}, {3024, 1964, 1}, {3456, 2234, 1}, {2940, 1912, 1},
      {1920, 1080, 0}, {1440, 900, 0},  {1680, 1050, 0}, {3840, 2160, 0}, {1366, 768, 1},  {5120, 2880, 0},
  };
  constexpr int kStrip = 5;
  for (const auto& c : cases) {
    const int dstH = c.h * 1280 / c.w;
    const int across = MostOff(c.w, kStrip, 1280, kStrip);
    const int down = MostOff(kStrip, c.h, kStrip, dstH);
    EXPECT_EQ(std::max(across, down), c.most) << c.w << "x" << c.h << " to 1280x" << dstH;
  }
}

}  // namespace
}  // namespace hv::img
