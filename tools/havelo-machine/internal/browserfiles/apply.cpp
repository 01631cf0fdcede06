#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/crypto/crypto.h"
#include "base/fs/fd.h"
#include "base/fs/fs.h"
#include "base/fs/path.h"
#include "base/json/record.h"
#include "tools/havelo-machine/internal/browserfiles/browserfiles.h"
#include "tools/havelo-machine/internal/browserfiles/confined.h"

namespace hv::machine::browserfiles {

namespace {

struct ListEntry {
  std::string name;
  bool directory = false;
  bool symlink = false;
  static constexpr auto JsonFields() {
    return json::Fields(json::F("name", &ListEntry::name), json::F("directory", &ListEntry::directory),
                           json::F("symlink", &ListEntry::symlink));
  }
};

struct ReadAnswer {
  std::string base64;
  int64_t size = 0;
  static constexpr auto JsonFields() {
    return json::Fields(json::F("base64", &ReadAnswer::base64), json::F("size", &ReadAnswer::size));
  }
};

struct WriteAnswer {
  int64_t size = 0;
  bool created = true;
  static constexpr auto JsonFields() {
    return json::Fields(json::F("size", &WriteAnswer::size), json::F("created", &WriteAnswer::created));
  }
};

// A name that stays where it is written: not empty, not absolute, no ".."
// leading out, and none of the characters a system would read otherwise.
bool IsLocalName(const std::string& path) {
  if (path.empty() || fs::IsAbs(path)) return false;
  if (path.find('\0') != std::string::npos || path.find('\\') != std::string::npos) return false;
  const std::string clean = fs::Clean(path);
  return clean != ".." && clean.rfind("../", 0) != 0;
}

Result<json::Value> List(const ConfinedDir& dir, const std::string& path) {
  fs::Fd fd = HV_TRY(dir.OpenAt(path, O_RDONLY | O_DIRECTORY));
  DIR* stream = ::fdopendir(fd.Get());
  if (stream == nullptr) return ErrFolderActionRefused;
  fd.Release();  // the stream owns it now
  std::vector<ListEntry> entries;
  bool failed = false;
  for (;;) {
    errno = 0;
    const dirent* ent = ::readdir(stream);
    if (ent == nullptr) {
      failed = errno != 0;
      break;
    }
    const std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    if (entries.size() == kMaxListEntries) {
      failed = true;  // one more than allowed
      break;
    }
    unsigned char type = ent->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(stream), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        failed = true;
        break;
      }
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
    }
    entries.push_back(ListEntry{std::string(name), type == DT_DIR, type == DT_LNK});
  }
  ::closedir(stream);
  if (failed) return ErrFolderActionRefused;
  return json::ToValue(entries);
}

bool IsSmallRegular(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 &&
         static_cast<uint64_t>(st.st_size) <= kMaxFileBytes;
}

Result<json::Value> Read(const ConfinedDir& dir, const std::string& path) {
  // Judge the entry before opening it for reading, which can have effects
  // of its own on a device or a pipe.
  {
    fs::Fd probe = HV_TRY(dir.OpenAt(path, O_PATH));
    if (!IsSmallRegular(probe.Get())) return ErrFolderActionRefused;
  }
  // Non-blocking, so that a pipe swapped in meanwhile is refused below
  // rather than waited on.
  fs::Fd fd = HV_TRY(dir.OpenAt(path, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  if (!IsSmallRegular(fd.Get())) return ErrFolderActionRefused;
  std::string data(kMaxFileBytes + 1, '\0');
  size_t got = 0;
  while (got < data.size()) {
    auto n = fs::Read(fd.Get(), data.data() + got, data.size() - got, path);
    if (!n) return ErrFolderActionRefused;
    if (*n == 0) break;
    got += *n;
  }
  if (got > kMaxFileBytes) return ErrFolderActionRefused;  // it grew since the check
  data.resize(got);
  return json::ToValue(ReadAnswer{crypto::Base64Encode(data), static_cast<int64_t>(got)});
}

Result<json::Value> Write(const ConfinedDir& dir, const std::string& path, const std::string& base64) {
  auto data = crypto::Base64Decode(base64, crypto::Base64::Std);
  if (!data || data->size() > kMaxFileBytes) return ErrFolderActionRefused;
  // O_EXCL: nothing is ever replaced, and a link in the final place is
  // not followed.
  fs::Fd fd = HV_TRY(dir.OpenAt(path, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY, 0600));
  if (!fs::WriteAll(fd.Get(), *data, path) || !fd.Close(path)) return ErrFolderActionRefused;
  return json::ToValue(WriteAnswer{static_cast<int64_t>(data->size()), true});
}

Result<json::Value> Act(const Request& request) {
  if (request.root.empty() || !IsLocalName(request.path)) return ErrFolderActionRefused;
  const ConfinedDir dir = HV_TRY(ConfinedDir::Open(request.root));
  if (request.action == "list") return List(dir, request.path);
  if (request.action == "read") return Read(dir, request.path);
  if (request.action == "write") return Write(dir, request.path, request.base64);
  return ErrFolderActionRefused;
}

}  // namespace

Result<json::Value> Apply(const Request& request) {
  auto answer = Act(request);
  if (!answer) return ErrFolderActionRefused;  // one error, no detail
  return answer;
}

}  // namespace hv::machine::browserfiles
