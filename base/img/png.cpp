// PNG through libpng. Decoding uses the png_image API, which reports bad
// input as an error instead of a long jump through our frames.
#include <png.h>

#include <csetjmp>
#include <cstring>

#include "base/img/img.h"

namespace hv::img {
namespace {

constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

uint32_t BigEndian32(const char* p) {
  auto b = reinterpret_cast<const unsigned char*>(p);
  return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3]);
}

// What the writer callbacks share. Plain data only: libpng long-jumps out
// of its own frames on an error and must skip no destructor of ours.
struct WriteState {
  std::string* out;
  bool failed;
};

void WriteChunk(png_structp png, png_bytep data, png_size_t n) {
  auto* st = static_cast<WriteState*>(png_get_io_ptr(png));
  try {
    st->out->append(reinterpret_cast<const char*>(data), n);
  } catch (...) {
    st->failed = true;
    png_error(png, "out of memory");
  }
}

void FlushNothing(png_structp) {}

void OnError(png_structp png, png_const_charp) { longjmp(png_jmpbuf(png), 1); }
void OnWarning(png_structp, png_const_charp) {}

// Returns false when libpng failed; `rows` must point at height rows.
bool WriteRows(WriteState* st, const View& image, png_bytep* rows) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, OnError, OnWarning);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr || setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, st, WriteChunk, FlushNothing);
  png_set_compression_level(png, 1);
  png_set_IHDR(png, info, static_cast<png_uint_32>(image.width), static_cast<png_uint_32>(image.height),
               8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

RGBA RGBA::New(int width, int height) {
  RGBA img;
  img.width = width;
  img.height = height;
  img.pix.assign(static_cast<size_t>(width) * static_cast<size_t>(height) * 4, 0);
  return img;
}

Result<Size> PNGSize(std::string_view data) {
  // Signature, then the IHDR chunk: length, type, width, height.
  if (data.size() < 24 || std::memcmp(data.data(), kSignature, 8) != 0 ||
      data.substr(12, 4) != "IHDR") {
    return New("png: not a PNG file");
  }
  uint32_t w = BigEndian32(data.data() + 16), h = BigEndian32(data.data() + 20);
  if (w == 0 || h == 0 || w > 0x7fffffff || h > 0x7fffffff) return New("png: invalid format: invalid image size");
  return Size{static_cast<int>(w), static_cast<int>(h)};
}

Result<RGBA> DecodePNG(std::string_view data) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&image, data.data(), data.size()) == 0) {
    std::string msg = std::string("png: ") + image.message;
    png_image_free(&image);
    return New(msg);
  }
  image.format = PNG_FORMAT_RGBA;
  // Screens are large but not this large; the bound keeps a forged header
  // from asking for gigabytes.
  if (uint64_t(image.width) * image.height > (uint64_t(1) << 28)) {
    png_image_free(&image);
    return New("png: image too large");
  }
  RGBA out = RGBA::New(static_cast<int>(image.width), static_cast<int>(image.height));
  if (png_image_finish_read(&image, nullptr, out.pix.data(), static_cast<png_int_32>(image.width * 4),
                            nullptr) == 0) {
    std::string msg = std::string("png: ") + image.message;
    png_image_free(&image);
    return New(msg);
  }
  return out;
}

Result<std::string> EncodePNG(const View& image) {
  if (image.width <= 0 || image.height <= 0) return New("png: invalid image size");
  std::vector<png_bytep> rows(static_cast<size_t>(image.height));
  for (int y = 0; y < image.height; y++) {
    rows[static_cast<size_t>(y)] = const_cast<png_bytep>(image.pix + static_cast<ptrdiff_t>(y) * image.stride);
  }
  std::string out;
  WriteState st{&out, false};
  if (!WriteRows(&st, image, rows.data())) return New(st.failed ? "png: out of memory" : "png: encoding failed");
  return out;
}

}  // namespace hv::img
