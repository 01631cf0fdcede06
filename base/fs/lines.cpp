#include "base/fs/lines.h"

#include <string>

#include "base/fmt/fmt.h"
#include "base/fs/fd.h"
#include "base/fs/fs.h"

namespace hv::fs {

Status ScanLines(const ReadFn& read, size_t maxLine, const LineFn& onLine) {
  constexpr size_t kChunk = 64 << 10;
  auto tooLong = [&] {
    return WithSentinel(Sprintf("a line is longer than %d bytes", maxLine), ErrLineTooLong);
  };
  std::string buf;
  size_t start = 0;     // first byte of the line being assembled
  size_t searched = 0;  // bytes from start already known to hold no '\n'
  for (;;) {
    size_t nl = buf.find('\n', start + searched);
    if (nl != std::string::npos) {
      if (nl - start > maxLine) return tooLong();
      HV_TRY(onLine(std::string_view(buf).substr(start, nl - start), true));
      start = nl + 1;
      searched = 0;
      continue;
    }
    searched = buf.size() - start;
    if (searched > maxLine) return tooLong();
    // Keep only the unfinished line before reading more.
    if (start > 0) {
      buf.erase(0, start);
      start = 0;
    }
    size_t have = buf.size();
    buf.resize(have + kChunk);
    auto n = read(buf.data() + have, kChunk);
    if (!n) {
      buf.resize(have);
      return n.error();
    }
    buf.resize(have + *n);
    if (*n == 0) {
      if (!buf.empty()) HV_TRY(onLine(buf, false));
      return Ok();
    }
  }
}

Status ScanLines(int fd, std::string_view path, size_t maxLine, const LineFn& onLine) {
  return ScanLines([&](char* buf, size_t n) { return Read(fd, buf, n, path); }, maxLine, onLine);
}

ReadFn ReadOf(int fd, std::string path) {
  return [fd, path = std::move(path)](char* buf, size_t n) { return Read(fd, buf, n, path); };
}

ReadFn ReadAtMost(ReadFn read, std::string path, size_t maxBytes) {
  size_t total = 0;
  bool over = false;
  return [read = std::move(read), path = std::move(path), maxBytes, total, over](
             char* buf, size_t n) mutable -> Result<size_t> {
    if (over) return TooLargeErr(path, maxBytes);
    // One byte past the cap tells a longer file from one of exactly
    // maxBytes; it is never handed on.
    const size_t room = maxBytes - total;
    size_t got = HV_TRY(read(buf, room < n ? room + 1 : n));
    total += got;
    if (total <= maxBytes) return got;
    over = true;
    if (got == 1) return TooLargeErr(path, maxBytes);
    return got - 1;
  };
}

}  // namespace hv::fs
