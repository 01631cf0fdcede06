// The installation check: the executable's shape, the chain of folders up
// to "/", and on macOS the bundle's code signature.
#include <sys/stat.h>

#include <chrono>

#include "apps/desktop/agent/internal/ownerid/ownerid.h"
#include "base/fmt/fmt.h"
#include "base/fs/fs.h"
#include "base/fs/path.h"
#include "config/settings.h"

namespace hv::agentd::ownerid {

namespace {

constexpr uint32_t kStaffGroup = 80;

int64_t ReleaseNanos(const timespec& ts) { return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec; }

// The values are given by position, so their order must follow the fields of chainNode.
chainNode NodeOf(const std::string& path, const struct stat& st) {
  return chainNode{path,   S_ISDIR(st.st_mode), S_ISLNK(st.st_mode), st.st_uid, st.st_gid, st.st_mode,
                   st.st_dev, st.st_ino,        st.st_size,          ReleaseNanos(st.st_mtim)};
}

bool HasSuffix(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Root must own the node, and neither group nor others may write: 0755 & 022 is 0, 0775 & 022 is
// 020. The exception for /Applications wants exactly 0775, so a sticky 01775 fails.
bool Closed(std::string_view os, const chainNode& n) {
  if (n.uid == 0 && (n.mode & 022) == 0) return true;
  return os == "darwin" && n.path == "/Applications" && n.dir && n.gid == kStaffGroup && (n.mode & 07777) == 0775;
}

}  // namespace

// Tests that the executable sits where an installation puts it and returns the path of its
// app.asar, which ensureRelease walks as a second chain.
Result<std::string> InstallShape(std::string_view os, const std::string& exe) {
  const std::string dir = fs::Dir(exe);
  if (os == "darwin") {
    const std::string contents = fs::Dir(dir);
    if (fs::Base(exe) != "havelo" || fs::Base(dir) != "MacOS" || fs::Base(contents) != "Contents" ||
        !HasSuffix(fs::Base(fs::Dir(contents)), ".app")) {
      return Errorf("%s is not Havelo.app's executable", exe);
    }
    // From /A/Havelo.app/Contents/MacOS/havelo this gives
    // /A/Havelo.app/Contents/Resources/app.asar. Its existence is not tested here; a missing file
    // fails in statChain.
    return fs::Join(contents, "Resources", "app.asar");
  }
  if (os == "linux") {
    if (fs::Base(exe) != "havelo") return Errorf("%s is not the Havelo app executable", exe);
    const std::string asar = fs::Join(dir, "resources", "app.asar");
    // Lstat does not follow links, so a link in this place is not a regular file and is refused.
    auto info = fs::Lstat(asar);
    if (!info || !info->IsRegular()) return Errorf("%s has no resources/app.asar beside it", exe);
    return asar;
  }
  return Errorf("no release pin on %s", os);
}

Result<std::vector<chainNode>> statChain(const std::string& start) {
  std::vector<chainNode> nodes;
  for (std::string path = start;;) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return fs::PathErr("lstat", path, errno);
    nodes.push_back(NodeOf(path, st));
    const std::string up = fs::Dir(path);
    // The parent of "/" is "/" itself, which ends the walk. A link ends it too and stays as the
    // last node, for acceptReleaseWalk to refuse.
    if (S_ISLNK(st.st_mode) || up == path) break;
    path = up;
  }
  return nodes;
}

// Returns false for a chain closed from file to root, which needs no signature, and true for a
// bundle that passed the check. Anything else is an error.
Result<bool> acceptReleaseWalk(std::string_view os, const std::vector<chainNode>& nodes, uid_t uid,
                               const SignatureCheck& check) {
  for (const chainNode& n : nodes) {
    // Links go first, because the owner and mode of a link say nothing about its target.
    if (n.symlink) return Errorf("%s is a symbolic link", n.path);
  }
  const chainNode* open = nullptr;
  for (const chainNode& n : nodes) {
    if (!Closed(os, n)) {
      open = &n;
      break;
    }
  }
  if (open == nullptr) return false;
  if (os != "darwin") return Errorf("%s is not root-owned and closed to other writers", open->path);

  size_t bundle = nodes.size();
  // Nodes run upward from the file, so this finds the innermost folder ending in .app.
  for (size_t i = 0; i < nodes.size(); i++) {
    if (nodes[i].dir && HasSuffix(nodes[i].path, ".app")) {
      bundle = i;
      break;
    }
  }
  if (bundle == nodes.size()) {
    return Errorf("%s is not root-owned and closed to other writers", nodes.empty() ? "" : nodes[0].path);
  }
  // Whoever can write to a folder above the bundle can swap the bundle as a whole, so the strict
  // rule holds there.
  for (size_t i = bundle + 1; i < nodes.size(); i++) {
    if (!Closed(os, nodes[i])) return Errorf("%s is not root-owned and closed to other writers", nodes[i].path);
  }
  // Inside the bundle, and for its own folder, this user may be the owner too, which is why a
  // signature is needed as well.
  for (size_t i = 0; i <= bundle; i++) {
    const chainNode& n = nodes[i];
    if ((n.mode & (S_ISUID | S_ISGID)) != 0) return Errorf("%s is setuid or setgid", n.path);
    if ((n.mode & 022) != 0) return Errorf("%s is writable by group or others", n.path);
    if (n.uid != 0 && n.uid != uid) return Errorf("%s is not owned by root or this user", n.path);
  }
  const std::string& path = nodes[bundle].path;
  // A null check refuses; it does not count as a pass.
  if (!check) return Errorf("%s is not signed by the Havelo team", path);
  if (Status st = check(path); !st) return Errorf("%s is not signed by the Havelo team: %v", path, st.error());
  return true;
}

// Runs codesign between two looks at the bundle folder and accepts only if the folder stayed the
// same.
Status verifyHaveloBundle(proc::Runner& runner, const std::string& bundle) {
  struct stat before {};
  if (::lstat(bundle.c_str(), &before) != 0 || S_ISLNK(before.st_mode)) {
    return hv::New("bundle is not a real directory");
  }
  proc::Command cmd;
  cmd.program = "/usr/bin/codesign";
  // The leading "=" tells codesign that the requirement is given as text; without it the argument
  // would be read as a file name.
  cmd.args = {"--verify", "--strict", "--deep", "-R", std::string("=") + settings::kCodeSignRequirement, bundle};
  // The steady clock keeps the five seconds unaffected by changes to the system time.
  cmd.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  auto out = runner.Run(rt::Background(), cmd);
  // A run that failed to start and a non-zero exit give the same answer.
  if (!out || out->exitCode != 0) return Errorf("codesign rejected %s", bundle);
  struct stat after {};
  // An entry added to the folder while codesign ran moves its mtime, and a replaced folder has
  // another inode.
  if (::lstat(bundle.c_str(), &after) != 0 || after.st_dev != before.st_dev || after.st_ino != before.st_ino ||
      after.st_size != before.st_size || ReleaseNanos(after.st_mtim) != ReleaseNanos(before.st_mtim)) {
    return hv::New("bundle changed during the signature check");
  }
  return Ok();
}

}  // namespace hv::agentd::ownerid
