// Storing and removing the login.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/fs/fd.h"
#include "base/fs/fs.h"
#include "base/fs/path.h"
#include "base/json/record.h"
#include "tools/havelo-cli/internal/identity/identity.h"
#include "tools/havelo-cli/internal/identity/stored.h"

namespace hv::cli::identity {
namespace {

// Writes data to a new ".credentials-" file in dir (0600) and renames it
// over target; no sync, a lost login is signed in again. The temporary
// file is removed on any failure.
Status ReplaceFile(const std::string& dir, const std::string& target, std::string_view data) {
  std::string tmp = fs::Join(dir, ".credentials-XXXXXX");
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return fs::PathErr("open", tmp, errno);
  auto fail = [&](std::string_view op, int errnum) {
    ::unlink(tmp.c_str());
    return fs::PathErr(op, op == "rename" ? target : tmp, errnum);
  };
  if (::fchmod(fd, 0600) != 0) {
    int e = errno;
    ::close(fd);
    return fail("chmod", e);
  }
  if (Status st = fs::WriteAll(fd, data, tmp); !st) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return st;
  }
  if (::close(fd) != 0) return fail("close", errno);
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail("rename", errno);
  return Ok();
}

}  // namespace

Result<std::string> SaveLogin(const Env& env, const Identity& id) {
  if (InInstance(env)) {
    return hv::New("inside a Vantor instance a login is kept in memory only (the instance's disk is shared with its agent)");
  }
  std::string dir = ConfigDir(env);
  HV_TRY(fs::MkdirPrivate(dir));
  (void)::chmod(dir.c_str(), 0700);
  std::string data = json::Encode(StoredLogin{id.BaseURL, id.OrgID, id.Token});
  std::string path = fs::Join(dir, kCredentialsFile);
  HV_TRY(ReplaceFile(dir, path, data));
  return path;
}

Result<bool> Logout(const Env& env) {
  std::string path = fs::Join(ConfigDir(env), kCredentialsFile);
  auto st = fs::Remove(path);
  if (st) return true;
  if (fs::IsNotExist(st.error())) return false;
  return st.error();
}

}  // namespace hv::cli::identity
