// JPEG through libjpeg-turbo's TurboJPEG API.
#include <turbojpeg.h>

#include <memory>

#include "base/img/img.h"

namespace hv::img {
namespace {

struct Handle {
  tjhandle h;
  explicit Handle(tjhandle handle) : h(handle) {}
  ~Handle() {
    if (h != nullptr) tjDestroy(h);
  }
};

}  // namespace

Result<Size> JPEGSize(std::string_view data) {
  Handle d(tjInitDecompress());
  if (d.h == nullptr) return New("jpeg: cannot start the decoder");
  int w = 0, h = 0, subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(d.h, reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<unsigned long>(data.size()), &w, &h, &subsamp, &colorspace) != 0) {
    return New(std::string("jpeg: ") + tjGetErrorStr2(d.h));
  }
  // A stream that ends before its frame header can pass without an error.
  if (w <= 0 || h <= 0) return New("jpeg: no frame header");
  return Size{w, h};
}

Result<std::string> EncodeJPEG(const View& image, int quality) {
  if (image.width <= 0 || image.height <= 0) return New("jpeg: invalid image size");
  Handle c(tjInitCompress());
  if (c.h == nullptr) return New("jpeg: cannot start the encoder");
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  if (tjCompress2(c.h, image.pix, image.width, image.stride, image.height, TJPF_RGBA, &buf, &size,
                  TJSAMP_420, quality, 0) != 0) {
    std::string msg = std::string("jpeg: ") + tjGetErrorStr2(c.h);
    tjFree(buf);
    return New(msg);
  }
  std::string out(reinterpret_cast<const char*>(buf), size);
  tjFree(buf);
  return out;
}

}  // namespace hv::img
