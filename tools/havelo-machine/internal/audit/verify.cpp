#include <istream>

#include "tools/havelo-machine/internal/audit/audit.h"
#include "base/fmt/fmt.h"
#include "base/fs/fd.h"
#include "base/fs/fs.h"
#include "base/fs/lines.h"

namespace hv::machine::audit {

namespace {

VerifyResult VerifyRead(const fs::ReadFn& read, std::string_view prev) {
  VerifyResult r;
  r.last = std::string(prev);
  auto onLine = [&](std::string_view line, bool) -> Status {
    if (line.empty()) return Ok();
    r.lines++;
    auto entry = json::Decode<Entry>(line);
    if (!entry) return Errorf("line %d: not an audit entry: %w", r.lines, entry.error());
    if (entry->prev != r.last) {
      return Errorf("line %d: the chain is broken (a line before it was changed, removed or inserted)",
                    r.lines);
    }
    r.last = LineHash(line);
    return Ok();
  };
  r.status = fs::ScanLines(read, kMaxLineBytes, onLine);
  return r;
}

}  // namespace

VerifyResult Verify(std::istream& in, std::string_view prev) {
  auto read = [&](char* buf, size_t n) -> Result<size_t> {
    if (in.eof()) return size_t{0};
    in.read(buf, static_cast<std::streamsize>(n));
    if (in.bad()) return Errorf("read: input/output error");
    return static_cast<size_t>(in.gcount());
  };
  return VerifyRead(read, prev);
}

Result<VerifyResult> VerifyFile(std::string_view path, std::string_view prev) {
  const fs::Fd fd = HV_TRY(fs::OpenRegularNoFollow(path));
  return VerifyRead(fs::ReadAtMost(fs::ReadOf(fd.Get(), std::string(path)), std::string(path), kMaxFileBytes),
                    prev);
}

}  // namespace hv::machine::audit
