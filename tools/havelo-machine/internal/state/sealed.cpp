// Sealed storage: the HVLE1 file form, the password-storage marker, and
// opening a home plainly or with the storage key (converting plain secrets
// once).
#include <set>
#include <vector>

#include "base/fs/path.h"
#include "config/settings.h"
#include "tools/havelo-machine/internal/state/internal.h"
#include "tools/havelo-machine/internal/state/state.h"

namespace hv::machine::state {

namespace {

constexpr std::string_view kMagic = "HVLE1";
constexpr std::string_view kMarkerMigrating = "migrating";
constexpr std::string_view kMarkerReady = "ready";

Error ErrLockedOrDamaged() { return Error("password machine storage is locked or damaged"); }

}  // namespace

std::string Home::AssociatedData(std::string_view name) const {
  return std::string(settings::kSealedLabel) + fs::Base(fs::Dir(Path(name))) + ":" + std::string(name);
}

Result<std::string> Home::SealSecret(std::string_view name, std::string_view plain) const {
  const std::string nonce = crypto::RandomBytes(crypto::kGcmNonceSize);
  std::string sealed = HV_TRY(crypto::AesGcmSeal(key_, nonce, plain, AssociatedData(name)));
  return std::string(kMagic) + nonce + sealed;
}

Result<std::string> Home::OpenSecret(std::string_view name, std::string_view data) const {
  if (data.size() < kMagic.size() + crypto::kGcmNonceSize + crypto::kGcmTagSize ||
      !data.starts_with(kMagic)) {
    return Error("invalid encrypted machine secret");
  }
  data.remove_prefix(kMagic.size());
  return crypto::AesGcmOpen(key_, data.substr(0, crypto::kGcmNonceSize), data.substr(crypto::kGcmNonceSize),
                            AssociatedData(name));
}

bool Home::PasswordLocked(std::string_view name) const {
  auto lockedIn = [](const std::string& dir) {
    auto st = fs::Lstat(fs::Join(dir, kMarkerFile));
    return st.has_value() || !fs::IsNotExist(st.error());
  };
  return lockedIn(fs::Dir(Path(name))) || (!sharedDir_.empty() && lockedIn(sharedDir_));
}

Result<std::string> Home::ReadSecret(std::string_view name) const {
  if (key_.empty() && PasswordLocked(name)) return ErrStorageLocked();
  // Never through a link (a token pointing at /dev/zero would be read
  // until memory ran out) and never more than a secret can hold.
  std::string data = HV_TRY(fs::ReadRegularNoFollow(Path(name), MaxSecretFileBytes(name)));
  const bool sealed = data.starts_with(kMagic);
  if (key_.empty()) {
    if (sealed) return ErrStorageLocked();
    return data;
  }
  if (sealed) return OpenSecret(name, data);
  if (!migrating_) return Error("machine secret authentication failed");
  HV_TRY(WriteAtomic(name, data, kFileMode));
  return data;
}

// The marker's plain content, which must be one of its two states.
Result<std::string> Home::ReadMarker() const {
  std::string data = HV_TRY(fs::ReadRegularNoFollow(Path(kMarkerFile), MaxSecretFileBytes(kMarkerFile)));
  auto state = OpenSecret(kMarkerFile, data);
  if (!state.has_value() || (*state != kMarkerReady && *state != kMarkerMigrating)) {
    return ErrLockedOrDamaged();
  }
  return state;
}

Status Home::MarkEncryptedReady() const {
  auto state = ReadMarker();
  if (state.has_value() && *state == kMarkerReady) return Ok();
  if (!state.has_value() && !fs::IsNotExist(state.error())) return state.error();
  return WriteAtomic(kMarkerFile, kMarkerReady, kFileMode);
}

// Checks every secret under the home with the key, sealing plain ones
// while the home is migrating, then marks each folder that held one ready.
// The walk does not follow symbolic links, and a secret that is not a
// regular file is refused rather than read through.
Status Home::ConvertTree() const {
  struct Frame {
    std::string dir;
    std::vector<std::string> names;
    size_t next = 0;
  };
  std::vector<Frame> stack;
  stack.push_back({dir_, HV_TRY(fs::ReadDirNames(dir_)), 0});
  std::set<std::string> secretDirs;
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.names.size()) {
      stack.pop_back();
      continue;
    }
    const std::string name = top.names[top.next++];
    const std::string dir = top.dir;
    std::string path = fs::Join(dir, name);
    auto info = fs::Lstat(path);
    // Other processes replace files here at any time (the temporaries of
    // atomic writes come and go): an entry gone since the listing holds
    // nothing to check. A secret that vanished is still an error.
    if (!info.has_value()) {
      if (!fs::IsNotExist(info.error()) || IsSecretName(name)) return info.error();
      continue;
    }
    if (IsSecretName(name)) {
      if (!info->IsRegular()) return Error("refusing non-regular machine secret");
      secretDirs.insert(dir);
      HV_TRY(Beside(dir).ReadSecret(name));
    } else if (info->IsDir()) {
      auto names = fs::ReadDirNames(path);
      if (!names.has_value()) {
        if (fs::IsNotExist(names.error())) continue;
        return names.error();
      }
      stack.push_back({std::move(path), std::move(*names), 0});
    }
  }
  for (const std::string& dir : secretDirs) HV_TRY(Beside(dir).MarkEncryptedReady());
  return Ok();
}

Result<Home> OpenEncrypted(std::string_view dir, std::string_view key, const Environment& env) {
  if (key.size() != kStorageKeySize) return Error("password storage requires a 32-byte key");
  Home h = HV_TRY(Home::OpenDirectory(dir, env));
  h.key_ = std::string(key);

  auto state = h.ReadMarker();
  if (!state.has_value()) {
    if (!fs::IsNotExist(state.error())) return state.error();
    h.migrating_ = true;
    HV_TRY(h.WriteAtomic(kMarkerFile, kMarkerMigrating, kFileMode));
  } else {
    h.migrating_ = *state == kMarkerMigrating;
  }

  HV_TRY(h.ConvertTree());
  if (h.migrating_) {
    HV_TRY(h.MarkEncryptedReady());
    h.migrating_ = false;
  }
  return h;
}

Result<Home> Open(std::string_view dir, const Environment& env) {
  if (env.Getenv("HAVELO_MACHINE_STORAGE_STDIN") == "1") {
    std::string key = HV_TRY(env.StorageKey());
    return OpenEncrypted(dir, key, env);
  }
  auto marker = fs::Lstat(fs::Join(dir, kMarkerFile));
  if (marker.has_value()) return Error("unlock password machine storage in Havelo first");
  // A folder that cannot be examined is refused with its own reason, not
  // taken for locked storage.
  if (!fs::IsNotExist(marker.error())) return marker.error();
  return Home::OpenDirectory(dir, env);
}

}  // namespace hv::machine::state
