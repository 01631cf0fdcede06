/*
 * Picks the secret store from the environment and implements the one that keeps each secret in a
 * file of its own. Get, Set and Delete check the name first and only then build a path from it, so
 * a name such as "a/b" cannot lead out of the folder. Set goes through this namespace's
 * WriteFileAtomic, so its failures begin with "atomic write", not "keystore:".
 */
#include <cstdlib>

#include "apps/desktop/agent/internal/keystore/keystore.h"
#include "apps/desktop/agent/internal/keystore/names.h"
#include "base/fmt/fmt.h"
#include "base/fs/fs.h"
#include "base/fs/path.h"

namespace hv::agentd::keystore {

namespace {

// Secrets are keys and tokens, far below this.
constexpr size_t kMaxSecretFile = 64 << 10;

}  // namespace

Result<std::unique_ptr<Store>> Open(std::string_view dir) {
  const char* kind = std::getenv("HAVELO_AGENT_KEYSTORE");
  // getenv gives null for an unset variable, and a string_view must not be built from null.
  if (kind != nullptr && std::string_view(kind) == "file") return HV_TRY(File::New(dir));
  return std::make_unique<Keychain>(std::make_shared<proc::ExecRunner>(), std::string(kSecurityTool));
}

Result<std::unique_ptr<File>> File::New(std::string_view dir) {
  Status made = fs::MkdirPrivate(dir, fs::ExistingMode::Tighten);
  if (!made.has_value()) return Errorf("keystore: %w", made.error());
  return std::unique_ptr<File>(new File(std::string(dir)));
}

std::string File::PathOf(std::string_view name) const {
  return fs::Join(dir_, std::string(name) + ".secret");
}

Result<std::string> File::Get(std::string_view name) {
  HV_TRY(detail::CheckName(name));
  auto data = fs::ReadRegularNoFollow(PathOf(name), kMaxSecretFile);
  if (data.has_value()) return data;
  // Tested before wrapping, so callers get the bare ErrNotFound.
  if (fs::IsNotExist(data.error())) return ErrNotFound;
  return Errorf("keystore: read %s: %w", name, data.error());
}

Status File::Set(std::string_view name, std::string_view secret) {
  HV_TRY(detail::CheckName(name));
  return WriteFileAtomic(PathOf(name), secret, 0600);
}

Status File::Delete(std::string_view name) {
  HV_TRY(detail::CheckName(name));
  Status removed = fs::RemoveIfExists(PathOf(name));
  if (!removed.has_value()) return Errorf("keystore: delete %s: %w", name, removed.error());
  return Ok();
}

Status WriteFileAtomic(std::string_view path, std::string_view data, uint32_t mode) {
  // Secret names cannot begin with ".", so no secret's file can have a temporary's name.
  Status written = fs::WriteFileAtomic(path, data, mode, {.tempPrefix = ".tmp-", .tempSeparator = "-"});
  if (!written.has_value()) return Errorf("atomic write %s: %w", path, written.error());
  return Ok();
}

}  // namespace hv::agentd::keystore
