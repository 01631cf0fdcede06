#include "tools/havelo-machine/internal/audit/lines.h"

#include <string>

#include "tools/havelo-machine/internal/audit/audit.h"
#include "base/fmt/fmt.h"

namespace hv::machine::audit::detail {

namespace {
Error TooLong() { return Errorf("a line is longer than %d bytes", kMaxLineBytes); }
}  // namespace

Status ScanLines(const ReadFn& read, const LineFn& onLine) {
  constexpr size_t kChunk = 64 << 10;
  std::string buf;
  size_t start = 0;     // first byte of the line being assembled
  size_t searched = 0;  // bytes from start already known to hold no '\n'
  for (;;) {
    size_t nl = buf.find('\n', start + searched);
    if (nl != std::string::npos) {
      if (nl - start > kMaxLineBytes) return TooLong();
      HV_TRY(onLine(std::string_view(buf).substr(start, nl - start), true));
      start = nl + 1;
      searched = 0;
      continue;
    }
    searched = buf.size() - start;
    if (searched > kMaxLineBytes) return TooLong();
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

}  // namespace hv::machine::audit::detail
