// The scaler at common screen sizes, each to 1280 wide, against an 8-bit
// fixed-point bilinear loop written plainly; and a capture's whole path
// (PNG decode, scale, JPEG at 80) against the same steps written plainly
// in this process: libpng's simplified reader, that loop and TurboJPEG's
// compressor with the same settings. Both sides must give the same pixels
// and the same JPEG bytes, which is checked before timing. The sides run
// in turn, one call of each, and each ratio is the median of the steps'
// ratios of the thread's CPU time. Nothing is written to disk.
#include <png.h>
#include <turbojpeg.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/img/img.h"
#include "testing/support/interleaved_bench.h"

namespace {

constexpr int kWidth = 1280, kQuality = 80;

// Screens as they capture: a few whose ratio to 1280 puts every weight on
// a whole 256th (2880, 2560, 1920, 3840) and a few whose ratio does not.
struct Screen {
  int width, height;
  int ScaledHeight() const { return height * kWidth / width; }
};
constexpr Screen kScreens[] = {{2880, 1800}, {3024, 1964}, {3456, 2234}, {2940, 1912},
                               {2560, 1600}, {1920, 1080}, {3840, 2160}, {1366, 768}};
constexpr int kScreenCount = static_cast<int>(std::size(kScreens));
// The whole path is timed at two of them, a whole-256ths ratio and not.
constexpr int kPipelineScreens[] = {0, 1};

hv::img::RGBA Capture(const Screen& screen) {
  hv::img::RGBA img = hv::img::RGBA::New(screen.width, screen.height);
  for (int y = 0; y < img.height; y++) {
    for (int x = 0; x < img.width; x++) {
      uint8_t* p = &img.pix[(static_cast<size_t>(y) * img.width + x) * 4];
      p[0] = static_cast<uint8_t>(x);
      p[1] = static_cast<uint8_t>(y);
      p[2] = static_cast<uint8_t>((x / 40 + y / 40) % 2 ? 230 : 30);
      p[3] = 255;
    }
  }
  return img;
}

const hv::img::RGBA& CaptureImage(int screen) {
  static const std::vector<hv::img::RGBA> images = [] {
    std::vector<hv::img::RGBA> all;
    for (const Screen& s : kScreens) all.push_back(Capture(s));
    return all;
  }();
  return images[static_cast<size_t>(screen)];
}

const std::string& CapturePNG(int screen) {
  static const std::vector<std::string> pngs = [] {
    std::vector<std::string> all(std::size(kScreens));
    for (int i : kPipelineScreens)
      all[static_cast<size_t>(i)] = hv::img::EncodePNG(CaptureImage(i).AsView()).value();
    return all;
  }();
  return pngs[static_cast<size_t>(screen)];
}

// The peer's steps.

std::vector<uint8_t> PlainDecodePNG(const std::string& data, int& width, int& height) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&image, data.data(), data.size()) == 0) return {};
  image.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> pix(size_t{image.width} * image.height * 4);
  if (png_image_finish_read(&image, nullptr, pix.data(), static_cast<png_int_32>(image.width * 4), nullptr) ==
      0) {
    png_image_free(&image);
    return {};
  }
  width = static_cast<int>(image.width);
  height = static_cast<int>(image.height);
  return pix;
}

// Each destination pixel from the four source pixels around its centre,
// weights rounded to the nearest 256th.
std::vector<uint8_t> PlainScale(const uint8_t* src, int sw, int sh, int dw, int dh) {
  struct Tap {
    int lo, hi, w1;
  };
  auto taps = [](int dst, int n) {
    std::vector<Tap> t(static_cast<size_t>(dst));
    for (int d = 0; d < dst; d++) {
      double s = (d + 0.5) * n / dst - 0.5;
      int lo = s <= 0 ? 0 : static_cast<int>(s);
      if (s <= 0) {
        t[d] = {0, 0, 0};
      } else if (lo >= n - 1) {
        t[d] = {n - 1, n - 1, 0};
      } else {
        t[d] = {lo, lo + 1, static_cast<int>((s - lo) * 256 + 0.5)};
      }
    }
    return t;
  };
  std::vector<Tap> xs = taps(dw, sw), ys = taps(dh, sh);
  std::vector<uint8_t> out(static_cast<size_t>(dw) * dh * 4);
  uint8_t* o = out.data();
  for (const Tap& ty : ys) {
    const uint8_t* r0 = src + static_cast<size_t>(ty.lo) * sw * 4;
    const uint8_t* r1 = src + static_cast<size_t>(ty.hi) * sw * 4;
    for (const Tap& tx : xs) {
      for (int c = 0; c < 4; c++) {
        unsigned top = r0[tx.lo * 4 + c] * (256 - tx.w1) + r0[tx.hi * 4 + c] * tx.w1;
        unsigned bottom = r1[tx.lo * 4 + c] * (256 - tx.w1) + r1[tx.hi * 4 + c] * tx.w1;
        *o++ = static_cast<uint8_t>((top * (256 - ty.w1) + bottom * ty.w1 + 32768) >> 16);
      }
    }
  }
  return out;
}

std::string PlainEncodeJPEG(const std::vector<uint8_t>& pix, int width, int height) {
  tjhandle h = tjInitCompress();
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  std::string out;
  if (tjCompress2(h, pix.data(), width, width * 4, height, TJPF_RGBA, &buf, &size, TJSAMP_420, kQuality, 0) ==
      0) {
    out.assign(reinterpret_cast<char*>(buf), size);
  }
  tjFree(buf);
  tjDestroy(h);
  return out;
}

std::string PlainPipeline(int screen) {
  int w = 0, h = 0;
  std::vector<uint8_t> pix = PlainDecodePNG(CapturePNG(screen), w, h);
  const int height = kScreens[screen].ScaledHeight();
  return PlainEncodeJPEG(PlainScale(pix.data(), w, h, kWidth, height), kWidth, height);
}

std::string OurPipeline(int screen) {
  auto decoded = hv::img::DecodePNG(CapturePNG(screen));
  if (!decoded) return {};
  hv::img::RGBA scaled = hv::img::ScaleBilinear(decoded->AsView(), kWidth, kScreens[screen].ScaledHeight());
  auto jpeg = hv::img::EncodeJPEG(scaled.AsView(), kQuality);
  return jpeg ? *jpeg : std::string();
}

// The thread's CPU time, a step of each side in turn.
constexpr hv::testing::PairOptions kPaired{.threadCPU = true};

void BM_Scale(benchmark::State& state) {
  const int screen = static_cast<int>(state.range(0));
  const hv::img::RGBA& img = CaptureImage(screen);
  const int height = kScreens[screen].ScaledHeight();
  auto ours = [&] {
    benchmark::DoNotOptimize(hv::img::ScaleBilinear(img.AsView(), kWidth, height));
    return true;
  };
  auto plain = [&] {
    benchmark::DoNotOptimize(PlainScale(img.pix.data(), img.width, img.height, kWidth, height));
    return true;
  };
  hv::testing::AlternatePair(state, ours, plain, kPaired);
}
BENCHMARK(BM_Scale)->DenseRange(0, kScreenCount - 1)->Iterations(30)->Unit(benchmark::kMillisecond);

void BM_Pipeline(benchmark::State& state) {
  const int screen = static_cast<int>(state.range(0));
  auto ours = [screen] { return !OurPipeline(screen).empty(); };
  auto plain = [screen] { return !PlainPipeline(screen).empty(); };
  hv::testing::AlternatePair(state, ours, plain, kPaired);
}
BENCHMARK(BM_Pipeline)
    ->Arg(kPipelineScreens[0])
    ->Arg(kPipelineScreens[1])
    ->Iterations(8)
    ->Unit(benchmark::kMillisecond);

std::string SizeName(int screen) {
  const Screen& s = kScreens[screen];
  return std::to_string(s.width) + "x" + std::to_string(s.height) + " to " + std::to_string(kWidth) + "x" +
         std::to_string(s.ScaledHeight());
}

// The two sides must agree, or the comparison is not fair.
bool SidesAgree() {
  for (int i = 0; i < kScreenCount; ++i) {
    const hv::img::RGBA& img = CaptureImage(i);
    const int height = kScreens[i].ScaledHeight();
    if (hv::img::ScaleBilinear(img.AsView(), kWidth, height).pix !=
        PlainScale(img.pix.data(), img.width, img.height, kWidth, height)) {
      std::fprintf(stderr, "the two scalers disagree at %s\n", SizeName(i).c_str());
      return false;
    }
  }
  for (int i : kPipelineScreens) {
    const std::string jpeg = OurPipeline(i);
    if (jpeg.empty() || jpeg != PlainPipeline(i)) {
      std::fprintf(stderr, "our pipeline and the plain one disagree at %s\n", SizeName(i).c_str());
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (!SidesAgree()) return 1;
  std::vector<hv::testing::BenchRatio> ratios;
  for (int i = 0; i < kScreenCount; ++i) {
    const std::string arg = "/" + std::to_string(i);
    ratios.push_back({"ScaleBilinear of " + SizeName(i), "the same scaling in a plain 8-bit fixed-point loop",
                      "BM_Scale" + arg, true});
  }
  for (int i : kPipelineScreens) {
    const std::string arg = "/" + std::to_string(i);
    ratios.push_back({"PNG decode, scale " + SizeName(i) + " and JPEG at 80 through base/img",
                      "the same steps with libpng, a plain loop and TurboJPEG", "BM_Pipeline" + arg, true});
  }
  return hv::testing::InterleavedBenchMain(argc, argv, std::move(ratios));
}
