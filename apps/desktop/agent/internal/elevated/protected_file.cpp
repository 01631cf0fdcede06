/*
 * Replaces the content of files named in a target map and keeps the former content so that it can
 * be put back. WriteProtected and Restore both go through TargetPath first, which turns the target
 * name into a path and refuses links and irregular files. WriteProtected stores the old bytes in a
 * folder named by NewBackupID before it touches the target, and returns that id for Restore.
 */
#include <sys/random.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <ctime>

#include "apps/desktop/agent/internal/elevated/helper.h"
#include "apps/desktop/agent/internal/keystore/keystore.h"
#include "base/crypto/crypto.h"
#include "base/fmt/fmt.h"
#include "base/fs/fs.h"

namespace hv::agentd::elevated {
namespace {

// The nine permission bits of the file at path, or 0644 when it cannot be
// examined (it is missing).
uint32_t PermOr0644(const std::string& path) {
  auto info = fs::Lstat(path);
  return info ? (info->mode & 0777) : 0644;
}

}  // namespace

// The UTC time comes first, so ids sort by second; the 6 random bytes add 12 hex digits that set
// ids of the same second apart.
Result<std::string> NewBackupID() {
  unsigned char rnd[6];
  ssize_t n = ::getrandom(rnd, sizeof rnd, 0);
  // A short read sets no errno, so it is reported as EIO.
  if (n != static_cast<ssize_t>(sizeof rnd)) return fs::SysError("getrandom", n < 0 ? errno : EIO);
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S-", &utc);
  return std::string(stamp) + crypto::HexEncode(std::string_view(reinterpret_cast<char*>(rnd), sizeof rnd));
}

Result<std::string> TargetPath(const Targets& targets, std::string_view target) {
  auto it = targets.find(std::string(target));
  if (it == targets.end() || it->second.empty() || it->second[0] != '/')
    return Errorf("elevated: no path for target %q on this system", target);
  const std::string& path = it->second;
  auto info = fs::Lstat(path);
  // Lstat sees the link itself, not what it leads to. A path that does not exist passes, so a
  // target can be created.
  if (info && info->IsSymlink()) return Errorf("elevated: %s is a symlink; refusing to write through it", path);
  if (info && !info->IsRegular()) return Errorf("elevated: %s is not a regular file", path);
  return path;
}

Result<std::string> WriteProtected(const Targets& targets, std::string_view backupDir,
                                   std::string_view target, std::string_view contentB64) {
  std::string path = HV_TRY(TargetPath(targets, target));
  auto content = crypto::Base64Decode(contentB64, crypto::Base64::Std);
  if (!content) return Errorf("elevated: content is not base64");
  auto current = fs::ReadFile(path);
  // A missing target counts as empty and is still backed up; another read error stops before
  // anything is written.
  if (!current && !fs::IsNotExist(current.error()))
    return Errorf("elevated: read current %s: %w", target, current.error());
  std::string old = current ? *current : std::string();
  uint32_t perm = PermOr0644(path);

  // A backup is never shared: its folder is new or the write stops here.
  auto id = NewBackupID();
  if (!id) return Errorf("elevated: backup id: %w", id.error());
  std::string folder = std::string(backupDir) + "/" + *id;
  // mkdir fails on an existing folder and makes no parents, so backupDir must already be there.
  if (::mkdir(folder.c_str(), 0700) != 0)
    return Errorf("elevated: backup dir: %w", fs::PathErr("mkdir", folder, errno));
  if (Status kept = keystore::WriteFileAtomic(folder + "/" + std::string(target), old, 0600); !kept)
    return Errorf("elevated: backup: %w", kept.error());
  if (Status written = keystore::WriteFileAtomic(path, *content, perm); !written)
    return Errorf("elevated: write %s: %w", target, written.error());
  return *id;
}

Status Restore(const Targets& targets, std::string_view backupDir, std::string_view target,
               std::string_view backupId) {
  std::string path = HV_TRY(TargetPath(targets, target));
  auto saved = fs::ReadFile(std::string(backupDir) + "/" + std::string(backupId) + "/" + std::string(target));
  if (!saved) return Errorf("elevated: backup %s not found", backupId);
  // The backup has mode 0600, so the mode is taken from the file now at path.
  return keystore::WriteFileAtomic(path, *saved, PermOr0644(path));
}

}  // namespace hv::agentd::elevated
