// The pin of the desktop application's executable: its content hash and
// file identity, re-taken when the file changed and it still passes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "apps/desktop/agent/internal/ownerid/ownerid.h"
#include "base/crypto/crypto.h"
#include "base/fmt/fmt.h"
#include "base/fs/fs.h"
#include "base/fs/path.h"
#include "base/fs/system.h"

namespace hv::agentd::ownerid {

namespace {

// A single integer lets file times be compared and subtracted: 2 s and 5 ns become 2000000005.
int64_t Nanos(const timespec& ts) { return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec; }

// The part of a signature stamp for a file's own node.
std::string StampOf(const chainNode& n) {
  // The owner is not part of the stamp; the walk in ensureRelease tests it on each call, cached
  // signature or not.
  return Sprintf("%d:%d:%d:%d:%o", n.dev, n.ino, n.size, n.mtime, n.mode);
}

}  // namespace

// Rewinds first, so the result covers the whole file wherever the descriptor stood, and leaves the
// offset at the end. Returns the SHA-256 in hex.
Result<std::string> hashFile(int fd) {
  if (::lseek(fd, 0, SEEK_SET) < 0) return fs::SysError("seek", errno);
  crypto::Sha256Hash h;
  char buf[64 << 10];
  for (;;) {
    size_t n = HV_TRY(fs::Read(fd, buf, sizeof buf, "app executable"));
    if (n == 0) break;
    h.Update(std::string_view(buf, n));
  }
  return crypto::HexEncode(h.Final());
}

// Asks the open descriptor, not the path, so the answer belongs to the very file being read even
// if the path is replaced meanwhile. The name serves only the messages.
Result<fileID> idOf(int fd, std::string_view name) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fs::PathErr("stat", name, errno);
  if (!S_ISREG(st.st_mode)) return Errorf("%s is not a regular file", name);
  return fileID{st.st_dev, st.st_ino, st.st_size, Nanos(st.st_mtim), Nanos(st.st_ctim)};
}

// Fills in whatever the options leave unset, so the other methods can use each option without
// testing it.
Verifier::Verifier(std::string appPath, bool requireRootOwned, Options opts)
    : appPath_(std::move(appPath)), requireRootOwned_(requireRootOwned), opts_(std::move(opts)) {
  if (opts_.os.empty()) opts_.os = std::string(SystemName());
  if (opts_.clock == nullptr) opts_.clock = &rt::RealClock();
  if (!opts_.uid) opts_.uid = ::geteuid();
  if (!opts_.statChain) opts_.statChain = statChain;
  if (!opts_.bundleCheck) {
    if (opts_.os == "darwin") {
      // The lambda keeps a bare pointer: a runner from the options must outlive this object, and
      // execRunner_ ties the lambda to this object's address.
      proc::Runner* runner = opts_.runner != nullptr ? opts_.runner : &execRunner_;
      opts_.bundleCheck = [runner](const std::string& bundle) { return verifyHaveloBundle(*runner, bundle); };
    } else {
      opts_.bundleCheck = [](const std::string&) -> Status {
        return hv::New("Havelo code signature checks run on macOS");
      };
    }
  }
}

// Takes the first pin at once, so a bad path or installation yields an error and no Verifier.
Result<std::unique_ptr<Verifier>> Verifier::New(std::string appPath, bool requireRootOwned, Options opts) {
  std::unique_ptr<Verifier> v(new Verifier(std::move(appPath), requireRootOwned, std::move(opts)));
  HV_TRY(v->pinned());
  return v;
}

// Returns the identity a peer must match, taking the pin anew when the file changed and is still
// acceptable. Call it without holding mu_, which it and ensureRelease lock.
Result<fileID> Verifier::pinned() {
  if (appPath_.empty() || appPath_[0] != '/' || fs::Clean(appPath_) != appPath_) {
    return Errorf("%w: the app path %q is not an absolute clean path", ErrNotOwner, appPath_);
  }
  Release release;
  if (requireRootOwned_) {
    auto r = ensureRelease(false);
    if (!r) return Errorf("%w: %v", ErrNotOwner, r.error());
    release = *r;
  }
  fs::Fd fd(::open(appPath_.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Errorf("%w: %v", ErrNotOwner, fs::PathErr("open", appPath_, errno));
  auto id = idOf(fd.Get(), appPath_);
  if (!id) return Errorf("%w: %v", ErrNotOwner, id.error());

  std::unique_lock<std::mutex> lock(mu_);
  constexpr int64_t kSecond = 1000000000;
  // A write close to the last hashing can leave the same file times, so equal identity is not
  // enough then. Hashed at 100 s, a ctime of 99.5 s means hashing again; a ctime of 90 s lets the
  // pin be reused.
  const bool recent = hashedAt_ != 0 && (id->ctime >= hashedAt_ - kSecond || id->mtime >= hashedAt_ - kSecond);
  if (!hash_.empty() && *id == pin_ && !recent) return pin_;

  // Read before the hashing, so a write during it counts as recent next time.
  const int64_t at = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         opts_.clock->Now().time_since_epoch()).count();
  auto hash = hashFile(fd.Get());
  if (!hash) return Errorf("%w: %v", ErrNotOwner, hash.error());
  // A second look at the same descriptor catches writes made while the content was read.
  auto again = idOf(fd.Get(), appPath_);
  if (!again || *again != *id) return Errorf("%w: the app executable changed while it was hashed", ErrNotOwner);

  // An empty hash_ means nothing is pinned yet, so the first content is not a change.
  const bool changed = !hash_.empty() && *hash != hash_;
  if (changed && !requireRootOwned_) {
    return Errorf("%w: the app executable changed since the host started", ErrNotOwner);
  }
  if (changed && (signedPin_ || release.signedInstall) && !release.checkRan) {
    // A signed bundle whose content changed passes only with a fresh
    // signature check.
    lock.unlock();
    // The lock is released around this call because ensureRelease takes mu_ itself and a
    // std::mutex cannot be locked twice by one thread.
    auto forced = ensureRelease(true);
    lock.lock();
    if (!forced) {
      return Errorf("%w: the signed app changed and no longer matches the Havelo signature: %v", ErrNotOwner,
                    forced.error());
    }
  }
  // Reached only when all tests passed; each refusal above leaves the earlier pin standing.
  pin_ = *id;
  hash_ = *hash;
  hashedAt_ = at;
  signedPin_ = release.signedInstall;
  return pin_;
}

Status Verifier::matchExe(int fd) {
  const fileID pin = HV_TRY(pinned());
  auto id = idOf(fd, "peer executable");
  if (!id) return Errorf("%w: %v", ErrNotOwner, id.error());
  // Device and inode tell another file from the same file with altered size, times or content,
  // which gets its own message.
  if (id->dev == pin.dev && id->ino == pin.ino) {
    if (*id == pin) return Ok();
    return Errorf("%w: the app executable changed while it was checked", ErrNotOwner);
  }
  return Errorf("%w: the process runs a different executable than %s", ErrNotOwner, appPath_);
}

Result<Verifier::Release> Verifier::ensureRelease(bool force) {
  const std::string asar = HV_TRY(InstallShape(opts_.os, appPath_));
  const auto exeNodes = HV_TRY(opts_.statChain(appPath_));
  const auto asarNodes = HV_TRY(opts_.statChain(asar));
  // Only the first node of each chain, the file itself, enters the stamp, so statChain must not
  // return an empty chain.
  const std::string stamp = StampOf(exeNodes.front()) + "|" + StampOf(asarNodes.front());

  bool cached = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    cached = !force && stamp == sigStamp_;
  }
  Release out;
  // A cached stamp spares only the signature run; the walk still judges the fresh nodes. checkRan
  // tells pinned whether a real check happened in this call.
  SignatureCheck check = [&](const std::string& bundle) -> Status {
    if (cached) return Ok();
    out.checkRan = true;
    return opts_.bundleCheck(bundle);
  };
  bool anySigned = false;
  for (const auto* nodes : {&exeNodes, &asarNodes}) {
    auto walked = acceptReleaseWalk(opts_.os, *nodes, *opts_.uid, check);
    if (!walked) {
      std::lock_guard<std::mutex> lock(mu_);
      // Forgetting the stamp makes the next call check the signature again.
      sigStamp_.clear();
      return walked.error();
    }
    anySigned = anySigned || *walked;
  }
  out.signedInstall = anySigned;
  std::lock_guard<std::mutex> lock(mu_);
  sigStamp_ = anySigned ? stamp : std::string();
  return out;
}

}  // namespace hv::agentd::ownerid
