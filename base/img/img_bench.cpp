// A 2880x1800 capture's path: PNG decode, scale to 1280, JPEG at 80;
// against libjpeg-turbo's own cjpeg/djpeg doing the same decode and encode
// of the same pixels when they are installed.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "base/img/img.h"

namespace {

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

const std::string& CapturePNG() {
  static const std::string png = hv::img::EncodePNG(Capture().AsView()).value();
  return png;
}

void BM_DecodePNG(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(hv::img::DecodePNG(CapturePNG()));
}
BENCHMARK(BM_DecodePNG)->Unit(benchmark::kMillisecond);

void BM_Scale1280(benchmark::State& state) {
  hv::img::RGBA img = Capture();
  for (auto _ : state) benchmark::DoNotOptimize(hv::img::ScaleBilinear(img.AsView(), 1280, 800));
}
BENCHMARK(BM_Scale1280)->Unit(benchmark::kMillisecond);

void BM_EncodeJPEG80(benchmark::State& state) {
  hv::img::RGBA img = hv::img::ScaleBilinear(Capture().AsView(), 1280, 800);
  for (auto _ : state) benchmark::DoNotOptimize(hv::img::EncodeJPEG(img.AsView(), 80));
}
BENCHMARK(BM_EncodeJPEG80)->Unit(benchmark::kMillisecond);

// cjpeg on the scaled pixels as a PPM file and djpeg back, both to files
// under /tmp: the tools' own decode and encode, process start included.
void BM_CjpegDjpeg(benchmark::State& state) {
  if (std::system("command -v cjpeg >/dev/null && command -v djpeg >/dev/null") != 0) {
    state.SkipWithError("cjpeg/djpeg not installed (libjpeg-turbo-progs)");
    return;
  }
  hv::img::RGBA img = hv::img::ScaleBilinear(Capture().AsView(), 1280, 800);
  std::string ppm = "P6\n1280 800\n255\n";
  for (size_t i = 0; i < img.pix.size(); i += 4) ppm.append(reinterpret_cast<char*>(&img.pix[i]), 3);
  std::ofstream("/tmp/hv-img-bench.ppm", std::ios::binary) << ppm;
  for (auto _ : state) {
    int rc = std::system("cjpeg -quality 80 -outfile /tmp/hv-img-bench.jpg /tmp/hv-img-bench.ppm && "
                         "djpeg -outfile /tmp/hv-img-bench.out.ppm /tmp/hv-img-bench.jpg");
    benchmark::DoNotOptimize(rc);
  }
}
BENCHMARK(BM_CjpegDjpeg)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
