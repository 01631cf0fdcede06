// A 2880x1800 capture's path: PNG decode, scale to 1280x800, JPEG at 80;
// against the same steps written plainly in this process: libpng's
// simplified reader, an 8-bit fixed-point bilinear loop and TurboJPEG's
// compressor with the same settings. Both sides must give the same pixels
// and the same JPEG bytes, which is checked before timing. Repetitions are
// interleaved and the ratios are of median CPU times. Nothing is written
// to disk.
#include <png.h>
#include <turbojpeg.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/img/img.h"
#include "testing/support/interleaved_bench.h"

namespace {

constexpr int kWidth = 1280, kHeight = 800, kQuality = 80;

hv::img::RGBA Capture() {
  hv::img::RGBA img = hv::img::RGBA::New(2880, 1800);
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

const hv::img::RGBA& CaptureImage() {
  static const hv::img::RGBA img = Capture();
  return img;
}

const std::string& CapturePNG() {
  static const std::string png = hv::img::EncodePNG(CaptureImage().AsView()).value();
  return png;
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
// weights in 1/256 (exact for this scale: 2.25 puts every centre on an
// eighth of a pixel).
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

std::string PlainPipeline() {
  int w = 0, h = 0;
  std::vector<uint8_t> pix = PlainDecodePNG(CapturePNG(), w, h);
  return PlainEncodeJPEG(PlainScale(pix.data(), w, h, kWidth, kHeight), kWidth, kHeight);
}

std::string OurPipeline() {
  auto decoded = hv::img::DecodePNG(CapturePNG());
  if (!decoded) return {};
  hv::img::RGBA scaled = hv::img::ScaleBilinear(decoded->AsView(), kWidth, kHeight);
  auto jpeg = hv::img::EncodeJPEG(scaled.AsView(), kQuality);
  return jpeg ? *jpeg : std::string();
}

void BM_Scale(benchmark::State& state) {
  const hv::img::RGBA& img = CaptureImage();
  for (auto _ : state) benchmark::DoNotOptimize(hv::img::ScaleBilinear(img.AsView(), kWidth, kHeight));
}
BENCHMARK(BM_Scale)->Unit(benchmark::kMillisecond);

void BM_PlainScale(benchmark::State& state) {
  const hv::img::RGBA& img = CaptureImage();
  for (auto _ : state)
    benchmark::DoNotOptimize(PlainScale(img.pix.data(), img.width, img.height, kWidth, kHeight));
}
BENCHMARK(BM_PlainScale)->Unit(benchmark::kMillisecond);

void BM_Pipeline(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(OurPipeline());
}
BENCHMARK(BM_Pipeline)->Unit(benchmark::kMillisecond);

void BM_PlainPipeline(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(PlainPipeline());
}
BENCHMARK(BM_PlainPipeline)->Unit(benchmark::kMillisecond);

// The two sides must agree, or the comparison is not fair.
bool SidesAgree() {
  const hv::img::RGBA& img = CaptureImage();
  const hv::img::RGBA ours = hv::img::ScaleBilinear(img.AsView(), kWidth, kHeight);
  const std::string jpeg = OurPipeline();
  return ours.pix == PlainScale(img.pix.data(), img.width, img.height, kWidth, kHeight) && !jpeg.empty() &&
         jpeg == PlainPipeline();
}

}  // namespace

int main(int argc, char** argv) {
  if (!SidesAgree()) {
    std::fprintf(stderr, "our pipeline and the plain one disagree\n");
    return 1;
  }
  return hv::testing::InterleavedBenchMain(
      argc, argv,
      {{"scale 2880x1800 to 1280x800 over plain fixed-point", "BM_Scale", "BM_PlainScale", true},
       {"PNG decode, scale, JPEG 80 over the same steps plainly", "BM_Pipeline", "BM_PlainPipeline", true}});
}
