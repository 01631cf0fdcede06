// diag.export: one self-contained diagnostics file at a path the person
// chose, with every known secret and secret-shaped text replaced.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/desktop/agent/internal/audit/audit.h"
#include "apps/desktop/agent/internal/ipc/ipc.h"
#include "apps/desktop/agent/internal/keystore/keystore.h"
#include "apps/desktop/agent/internal/redact/redact.h"
#include "apps/desktop/agent/internal/services/services.h"
#include "apps/desktop/agent/internal/storage/storage.h"
#include "base/fs/fd.h"
#include "base/fs/fs.h"
#include "base/fs/path.h"
#include "base/json/record.h"
#include "base/time/time.h"
#include "wire/agentd/storage.h"

namespace hv::agentd::storage {

namespace {

constexpr int kDiagAuditRecords = 500;
constexpr size_t kDiagLogBytes = 262144;

struct DiagnosticsFile {
  std::string generatedAt;
  json::Value status;                               // the whole status snapshot
  std::optional<std::vector<audit::Record>> audit;  // null when there are none
  std::string log;

  static constexpr auto JsonFields() {
    return json::Fields(json::F("generatedAt", &DiagnosticsFile::generatedAt),
                           json::F("status", &DiagnosticsFile::status),
                           json::F("audit", &DiagnosticsFile::audit), json::F("log", &DiagnosticsFile::log));
  }
};

// From the last "." of the last element to the end; "" when that element
// has no dot (a path ending in "/" has none).
std::string_view Extension(std::string_view path) {
  for (size_t i = path.size(); i > 0 && path[i - 1] != '/'; --i) {
    if (path[i - 1] == '.') return path.substr(i - 1);
  }
  return {};
}

// The last `limit` bytes of the file, all of it when shorter. The file may
// grow meanwhile; what was there at the look is read.
Result<std::string> ReadLastBytes(const std::string& path, size_t limit) {
  // The daemon's own log: never through a link, never what stands in its
  // place.
  fs::Fd fd = HV_TRY(fs::OpenRegularNoFollow(path));
  struct stat sb {};
  if (::fstat(fd.Get(), &sb) != 0) return fs::PathErr("stat", path, errno);
  const auto size = static_cast<size_t>(sb.st_size);
  const size_t from = size > limit ? size - limit : 0;
  std::string out(size - from, '\0');
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::pread(fd.Get(), out.data() + got, out.size() - got, static_cast<off_t>(from + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fs::PathErr("read", path, errno);
    if (n == 0) break;  // cut short meanwhile
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

}  // namespace

Result<json::Value> Storage::Export(const std::string& path) {
  if (path.empty() || path[0] != '/' || Extension(path) != ".json") {
    return ipc::NewError("bad_request", "diagnostics path must be an absolute .json path");
  }
  if (auto folder = fs::Stat(fs::Dir(path)); !folder || !folder->IsDir()) {
    return ipc::NewError("bad_request", "the folder for the diagnostics file does not exist");
  }

  DiagnosticsFile file;
  if (auto records = log_.Tail(kDiagAuditRecords); records && !records->empty()) {
    file.audit = std::move(*records);
  }
  if (auto log = ReadLastBytes(logFile_, kDiagLogBytes)) file.log = redactor_.String(*log);
  file.generatedAt = gotime::FormatRFC3339NanoUTC(gotime::Time::FromTimePoint(services_.Clock().Now()));
  // Whole: a file has no line limit.
  file.status = services_.FullSnapshot();

  json::WriteOptions indented;
  indented.indent = "  ";
  // Again over the whole text: the status and the audit records may hold
  // a secret learned after they were made.
  const std::string text = redactor_.String(json::Encode(file, indented));
  HV_TRY(keystore::WriteFileAtomic(path, text, 0600));
  services_.Audit("diag.export", path);
  return json::ToValue(wire::agentd::DiagExportAnswer{path});
}

}  // namespace hv::agentd::storage
