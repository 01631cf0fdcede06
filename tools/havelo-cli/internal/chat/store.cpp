// The chat's files: sessions per organization and the input history.
#include "tools/havelo-cli/internal/chat/store.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <optional>

#include "base/fmt/fmt.h"
#include "base/fs/fd.h"
#include "base/fs/fs.h"
#include "base/fs/lines.h"
#include "base/fs/path.h"
#include "base/json/json.h"
#include "base/text/text.h"
#include "tools/havelo-cli/internal/chat/slash.h"

namespace hv::cli::chat {
namespace {

// session.json: organization id -> its session (null entries kept as read).
using SessionTable = std::map<std::string, std::optional<Session>>;

// The table in the file; none when it is missing or damaged. Only a
// regular file is read, never through a link and never more than the cap:
// a fifo, a device or a huge file in its place would hang the client or
// fill its memory.
std::optional<SessionTable> ReadSessions(const std::string& path) {
  auto data = fs::ReadRegularNoFollow(path, kMaxSessionFile);
  if (!data) return std::nullopt;
  auto table = json::Decode<SessionTable>(*data);
  if (!table) return std::nullopt;
  return std::move(*table);
}

}  // namespace

Session Store::LoadSession(std::string_view orgId) const {
  Session fresh{std::string(orgId), "", {}};
  if (Dir.empty()) return fresh;
  auto table = ReadSessions(fs::Join(Dir, kSessionFile));
  if (!table) return fresh;
  auto it = table->find(std::string(orgId));
  if (it == table->end() || !it->second) return fresh;
  Session s = std::move(*it->second);
  s.OrgID = std::string(orgId);
  return s;
}

Status Store::SaveSession(const Session& session) const {
  if (Dir.empty()) return Ok();
  HV_TRY(ensure());
  const std::string path = fs::Join(Dir, kSessionFile);
  SessionTable table = ReadSessions(path).value_or(SessionTable{});
  table[session.OrgID] = session;
  json::WriteOptions indented;
  indented.indent = "  ";
  return writePrivate(path, json::Encode(table, indented));
}

std::vector<std::string> Store::LoadHistory() const {
  if (Dir.empty()) return {};
  const std::string path = fs::Join(Dir, kHistoryFile);
  auto fd = fs::OpenRegularNoFollow(path);
  if (!fd) return {};
  // The bytes past the cap are never handed on, so no line is taken from
  // beyond it.
  size_t total = 0;
  auto read = [&](char* buf, size_t n) -> Result<size_t> {
    size_t got = HV_TRY(fs::Read(fd->Get(), buf, std::min(n, kMaxHistoryFile + 1 - total), path));
    total += got;
    if (total > kMaxHistoryFile) {
      return WithSentinel(Sprintf("read %s: file exceeds %d bytes", path, kMaxHistoryFile), fs::ErrTooLarge);
    }
    return got;
  };
  std::deque<std::string> lines;
  // A line too long, the cap or a read error ends the reading; what came
  // before stays.
  (void)fs::ScanLines(read, kMaxHistoryLine - 1, [&](std::string_view line, bool) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto v = json::Parse(line);
    if (v && v->IsString()) {
      lines.emplace_back(v->Text());
      if (lines.size() > kMaxHistory) lines.pop_front();
    }
    return Ok();
  });
  return {lines.begin(), lines.end()};
}

Status Store::Remember(std::string_view line) const {
  if (Dir.empty() || !Rememberable(line)) return Ok();
  HV_TRY(ensure());
  std::vector<std::string> lines = LoadHistory();
  lines.emplace_back(line);
  // The newest lines that fit the count and the cap, so that the next
  // reading gets back all that was written. A new line over the cap by
  // itself could never be read back; it alone is left out.
  std::deque<std::string> kept;
  size_t size = 0;
  for (auto it = lines.rbegin(); it != lines.rend() && kept.size() < kMaxHistory; ++it) {
    std::string quoted = json::QuoteString(*it) + '\n';
    if (size + quoted.size() > kMaxHistoryFile) {
      if (it == lines.rbegin()) continue;
      break;
    }
    size += quoted.size();
    kept.push_front(std::move(quoted));
  }
  std::string out;
  out.reserve(size);
  for (const auto& q : kept) out += q;
  return writePrivate(fs::Join(Dir, kHistoryFile), out);
}

Status Store::ensure() const { return fs::MkdirPrivate(Dir, fs::ExistingMode::Tighten); }

bool Rememberable(std::string_view line) {
  if (text::TrimSpace(line).empty()) return false;
  auto slash = ParseSlash(line);
  return !(slash && slash->Command != nullptr && slash->Command->Name == "login");
}

Status writePrivate(std::string_view path, std::string_view data) {
  std::string tmp = fs::Join(fs::Dir(path), ".tmp-XXXXXX");
  fs::Fd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd) return fs::PathErr("open", tmp, errno);
  Status st = Ok();
  if (::fchmod(fd.Get(), 0600) != 0) st = fs::PathErr("chmod", tmp, errno);
  if (st) st = fs::WriteAll(fd.Get(), data, tmp);
  if (Status closed = fd.Close(tmp); st && !closed) st = closed;
  if (st && ::rename(tmp.c_str(), std::string(path).c_str()) != 0) st = fs::PathErr("rename", path, errno);
  if (!st) ::unlink(tmp.c_str());
  return st;
}

}  // namespace hv::cli::chat
