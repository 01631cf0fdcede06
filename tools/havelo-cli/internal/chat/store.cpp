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

#include "base/crypto/crypto.h"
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

// Why what stands in the store may not be taken as this user's alone, ""
// when it may: its owner and mode.
std::string NotOwnOnly(mode_t mode, uid_t uid) {
  if (uid != ::geteuid()) return Sprintf("owned by another user (uid %d)", uid);
  if ((mode & 022) != 0) return Sprintf("writable by other users (mode %o)", mode & 07777);
  return "";
}

// Why a file of the store may not be used, "" when it may: judged by
// its own type, owner and mode, never by what a link points to.
std::string Unsafe(mode_t mode, uid_t uid) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISDIR(mode)) return "a folder";
  if (!S_ISREG(mode)) return "not a regular file";
  return NotOwnOnly(mode, uid);
}

Error ModesNotKept(std::string_view dir) {
  return WithSentinel(Sprintf("%s does not keep file owners or modes", dir), ErrNotPrivate);
}

Error OwnedByAnother(std::string_view dir, uid_t uid) {
  return WithSentinel(Sprintf("%s belongs to uid %d, not to this user", dir, uid), ErrNotPrivate);
}

// Marks the store with `err` unless it is marked already.
void Mark(const Store& store, const Error& err) {
  (void)store.notPrivate->CompareAndSwap(nullptr, std::make_shared<const Error>(err));
}

// writePrivate into the store's folder; a file there that showed as not
// private marks the store.
Status WriteInStore(const Store& store, std::string_view name, std::string_view data) {
  Status st = writePrivate(fs::Join(store.Dir, name), data);
  if (!st && Is(st.error(), ErrNotPrivate)) Mark(store, st.error());
  return st;
}

// Renames what stands at path aside when it may not be used, and tells the
// store's notify. A missing file, or one that cannot be looked at (a
// folder above it is missing or is no folder), is left to the read or
// write that follows, which fails on it in turn.
Status SetAside(const Store& store, const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Ok();
  const std::string why = Unsafe(st.st_mode, st.st_uid);
  if (why.empty()) return Ok();
  const std::string aside = path + std::string(kUnsafeSuffix) + crypto::RandomHex(4);
  if (::rename(path.c_str(), aside.c_str()) != 0) {
    return Errorf("%s is %s and could not be moved aside: %v", path, why, fs::PathErr("rename", path, errno));
  }
  if (store.notify)
    store.notify(Sprintf("moved %s aside to %s: it was %s, so it was not used", path, aside, why));
  return Ok();
}

// A file of the store opened for reading once it has been judged, or set
// aside: a regular file only, never through a link, and only while it is
// still this user's own and closed to other writers, in case it was
// replaced after it was judged. None when it is missing or may not be
// read, or the store is marked; at a load, an error of setting it aside
// goes to notify.
std::optional<fs::Fd> OpenForLoad(const Store& store, const std::string& path) {
  if (store.notPrivate->Load()) return std::nullopt;
  if (Status st = SetAside(store, path); !st) {
    if (store.notify) store.notify(st.error().Message());
    return std::nullopt;
  }
  auto fd = fs::OpenRegularNoFollow(path);
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd->Get(), &st) != 0 || !Unsafe(st.st_mode, st.st_uid).empty()) return std::nullopt;
  return std::move(*fd);
}

// The table in the file; none when it is missing, damaged or over its
// cap. Only what OpenForLoad allows is read: a fifo, a device or a huge
// file in its place would hang the client or fill its memory.
std::optional<SessionTable> ReadSessions(const Store& store, const std::string& path) {
  auto fd = OpenForLoad(store, path);
  if (!fd) return std::nullopt;
  auto data = fs::ReadOpened(*fd, path, kMaxSessionFile);
  if (!data) return std::nullopt;
  auto table = json::Decode<SessionTable>(*data);
  if (!table) return std::nullopt;
  return std::move(*table);
}

}  // namespace

Session Store::LoadSession(std::string_view orgId) const {
  Session fresh{std::string(orgId), "", {}};
  if (Dir.empty()) return fresh;
  auto table = ReadSessions(*this, fs::Join(Dir, kSessionFile));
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
  HV_TRY(SetAside(*this, path));
  SessionTable table = ReadSessions(*this, path).value_or(SessionTable{});
  table[session.OrgID] = session;
  json::WriteOptions indented;
  indented.indent = "  ";
  return WriteInStore(*this, kSessionFile, json::Encode(table, indented));
}

std::vector<std::string> Store::LoadHistory() const {
  if (Dir.empty()) return {};
  const std::string path = fs::Join(Dir, kHistoryFile);
  auto fd = OpenForLoad(*this, path);
  if (!fd) return {};
  std::deque<std::string> lines;
  // A line too long, the cap or a read error ends the reading; what came
  // before stays, and no line is taken from beyond the cap.
  (void)fs::ScanLines(fs::ReadAtMost(fs::ReadOf(fd->Get(), path), path, kMaxHistoryFile), kMaxHistoryLine - 1,
                      [&](std::string_view line, bool) {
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
  HV_TRY(SetAside(*this, fs::Join(Dir, kHistoryFile)));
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
  return WriteInStore(*this, kHistoryFile, out);
}

Status Store::ensure() const {
  if (auto marked = notPrivate->Load()) return *marked;
  HV_TRY(fs::MkdirPrivate(Dir, fs::ExistingMode::Tighten));
  struct stat st {};
  if (::stat(Dir.c_str(), &st) != 0) return fs::PathErr("stat", Dir, errno);
  std::optional<Error> err;
  if (st.st_uid != ::geteuid()) {
    err = OwnedByAnother(fs::Clean(Dir), st.st_uid);
  } else if ((st.st_mode & 022) != 0) {
    err = ModesNotKept(fs::Clean(Dir));
  }
  if (!err) return Ok();
  Mark(*this, *err);
  return *notPrivate->Load();
}

bool Rememberable(std::string_view line) {
  if (text::TrimSpace(line).empty()) return false;
  auto slash = ParseSlash(line);
  return !(slash && slash->Command != nullptr && slash->Command->Name == "login");
}

Status writePrivate(std::string_view path, std::string_view data) {
  const std::string pattern = fs::Join(fs::Dir(path), ".tmp-XXXXXX");
  std::string tmp = pattern;
  fs::Fd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  // No file was made under the name last tried: the pattern says where.
  if (!fd) return fs::PathErr("open", pattern, errno);
  Status st = Ok();
  if (::fchmod(fd.Get(), 0600) != 0) st = fs::PathErr("chmod", tmp, errno);
  // Judged as a file found there would be, before anything is written.
  struct stat made {};
  if (st && ::fstat(fd.Get(), &made) != 0) st = fs::PathErr("stat", tmp, errno);
  if (st && !Unsafe(made.st_mode, made.st_uid).empty()) st = ModesNotKept(fs::Dir(path));
  if (st) st = fs::WriteAll(fd.Get(), data, tmp);
  if (Status closed = fd.Close(tmp); st && !closed) st = closed;
  if (st && ::rename(tmp.c_str(), std::string(path).c_str()) != 0) st = fs::PathErr("rename", path, errno);
  if (!st) ::unlink(tmp.c_str());
  return st;
}

}  // namespace hv::cli::chat
