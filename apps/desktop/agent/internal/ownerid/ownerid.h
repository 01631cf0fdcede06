// Whether the process behind an IPC connection that proved the owner token
// is the desktop application, started the ordinary way: not traced, none of
// the switches or variables that let other code steer it, and running the
// executable pinned at start (by content, and for a release build by its
// installation: root-owned folders, or a signed bundle).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/proc/runner.h"
#include "base/rt/clock.h"

namespace hv::agentd::ownerid {

// Every refusal wraps it.
inline const Sentinel ErrNotOwner{"ownerid: not the Havelo desktop app"};

// A file's identity: equal only when all five fields are.
struct fileID {  // NOLINT(readability-identifier-naming)
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t size = 0;
  int64_t mtime = 0;  // nanoseconds since the epoch
  int64_t ctime = 0;  // status change, nanoseconds since the epoch
  bool operator==(const fileID&) const = default;
};

// One path on the way from a file up to "/".
struct chainNode {  // NOLINT(readability-identifier-naming)
  std::string path;
  bool dir = false;
  bool symlink = false;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t mode = 0;  // st_mode: type, permissions, setuid and setgid
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t size = 0;
  int64_t mtime = 0;
};

// A process's start as its argument record tells it.
struct Procargs {
  std::string execPath;
  std::vector<std::string> args;  // the first is the program name
  std::vector<std::string> env;   // name=value
};

Result<Procargs> parseProcargs2(std::string_view bytes);  // NOLINT(readability-identifier-naming)
// Refuses the variables and debugging switches that load or run other code
// inside the application.
Status CheckLaunch(const std::vector<std::string>& env, const std::vector<std::string>& args);

// The app.asar that belongs to the executable on `os`.
Result<std::string> InstallShape(std::string_view os, const std::string& exe);
Result<std::vector<chainNode>> statChain(const std::string& path);  // NOLINT(readability-identifier-naming)
// Tells a bundle's code signature good (Ok) or not.
using SignatureCheck = std::function<Status(const std::string& bundle)>;
// Whether the chain is a release installation; true when it passed
// through the bundle's signature. A null check never passes.
// NOLINTNEXTLINE(readability-identifier-naming)
Result<bool> acceptReleaseWalk(std::string_view os, const std::vector<chainNode>& nodes, uid_t uid,
                               const SignatureCheck& check);

Result<std::string> hashFile(int fd);  // NOLINT(readability-identifier-naming)
Result<fileID> idOf(int fd, std::string_view name);  // NOLINT(readability-identifier-naming)

// codesign against the maker's requirement, through `runner`.
// NOLINTNEXTLINE(readability-identifier-naming)
Status verifyHaveloBundle(proc::Runner& runner, const std::string& bundle);

struct Options {
  std::string os;                 // SystemName() when empty
  const rt::Clock* clock = nullptr;  // the system clock when null
  // statChain when null.
  std::function<Result<std::vector<chainNode>>(const std::string&)> statChain;
  // On "darwin" verifyHaveloBundle through `runner` (the real programs when
  // null); elsewhere a check that always fails. Replaced by tests.
  SignatureCheck bundleCheck;
  proc::Runner* runner = nullptr;
  // The user whose own bundle folders pass; the effective user when unset.
  std::optional<uid_t> uid;
};

class Verifier {
 public:
  // Pins the executable at `appPath` at once; a pin failure is returned.
  static Result<std::unique_ptr<Verifier>> New(std::string appPath, bool requireRootOwned, Options opts = {});

  // Whether the process `pid` is the desktop application. The connection
  // itself is not looked at.
  Status Verify(int connFd, pid_t pid);

  // Whether the open file is the pinned executable (re-pinning it when it
  // changed and still passes).
  Status matchExe(int fd);  // NOLINT(readability-identifier-naming)
  Result<fileID> pinned();  // NOLINT(readability-identifier-naming)

  struct Release {
    bool signedInstall = false;  // accepted through a bundle signature
    bool checkRan = false;       // the signature check ran
  };
  Result<Release> ensureRelease(bool force);  // NOLINT(readability-identifier-naming)

  const std::string& AppPath() const { return appPath_; }

 private:
  Verifier(std::string appPath, bool requireRootOwned, Options opts);

  const std::string appPath_;
  const bool requireRootOwned_;
  Options opts_;
  proc::ExecRunner execRunner_;

  std::mutex mu_;  // guards the five below
  fileID pin_;
  std::string hash_;
  bool signedPin_ = false;
  std::string sigStamp_;
  int64_t hashedAt_ = 0;  // wall time of the last hash, ns; 0 before
};

}  // namespace hv::agentd::ownerid
