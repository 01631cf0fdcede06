#include "apps/desktop/agent/internal/state/state.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "apps/desktop/agent/internal/keystore/keystore.h"
#include "apps/desktop/agent/internal/services/services.h"
#include "base/fs/fs.h"
#include "base/fs/path.h"

namespace hv::agentd::state {

LoadedState LoadState(const std::string& path) {
  LoadedState out;
  auto data = fs::ReadRegularNoFollow(path, kMaxStateFile);
  if (!data) {
    if (!fs::IsNotExist(data.error())) out.damage = data.error();
    return out;
  }
  // A decode that fails part-way leaves the fields it reached.
  out.damage = json::DecodeInto(*data, out.st, json::Lenient());
  return out;
}

Status SaveState(const std::string& path, const Persisted& st) {
  json::WriteOptions opts;
  opts.indent = "  ";
  return keystore::WriteFileAtomic(path, json::Encode(st, opts), 0600);
}

State::State(std::string file, std::string dir, services::Services& services)
    : file_(std::move(file)), dir_(std::move(dir)), services_(services) {
  std::lock_guard<std::mutex> lock(mu_);
  LoadedState loaded = LoadState(file_);
  st_ = std::move(loaded.st);
  if (!loaded.damage) SetAsideDamagedLocked(loaded.damage.error());
}

Persisted State::Get() const {
  std::lock_guard<std::mutex> lock(mu_);
  return st_;
}

bool State::Paused() const {
  std::lock_guard<std::mutex> lock(mu_);
  return st_.paused;
}

Status State::SetBlocks(const BlockList& next) {
  std::lock_guard<std::mutex> lock(mu_);
  BlockList old = std::exchange(st_.blockedPrincipals, next);
  Status saved = SaveLocked();
  if (!saved) st_.blockedPrincipals = std::move(old);
  return saved;
}

Status State::SetConsentGateFile(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  st_.consentGateFile = path;
  return SaveLocked();
}

void State::Mutate(const std::function<void(Persisted& st, const SaveFn& save)>& fn) {
  std::vector<Error> failed;
  {
    std::lock_guard<std::mutex> lock(mu_);
    fn(st_, [this, &failed] {
      Status saved = SaveLocked();
      if (!saved) failed.push_back(saved.error());
      return saved;
    });
  }
  // What changed holds in memory whatever the caller makes of it; a
  // restart would not find it, which whoever reads the log should know.
  for (const Error& err : failed) services_.Logf("host: state.json could not be saved: %v", err);
}

Status State::SaveLocked() { return SaveState(file_, st_); }

void State::SetAsideDamagedLocked(const Error& why) {
  const std::string aside = fs::Join(dir_, kDamagedStateFile);
  // What the file said is unknown, the person's pause and blocks among
  // it: stay paused until the person says otherwise, and keep the file
  // for whoever looks into it. The machine agent's own pause is left
  // alone.
  st_.paused = true;
  // Linked, not moved, where it can be: until the paused state replaces
  // it, the damaged file stays in place, so a start that ends in between
  // finds it again (and pauses) instead of no file (a fresh start). A
  // folder cannot be linked, nor replaced by a file, so it is moved.
  Status moved = fs::RemoveAll(aside);
  if (moved && ::link(file_.c_str(), aside.c_str()) != 0 && ::rename(file_.c_str(), aside.c_str()) != 0) {
    moved = fs::PathErr("rename", file_, errno);
  }
  if (moved) {
    services_.Logf(
        "host: %s could not be read (%v); it was moved to %s and remote access stays paused until it is "
        "resumed in the Havelo app",
        file_, why, aside);
  } else {
    services_.Logf(
        "host: %s could not be read (%v) nor moved aside (%v); remote access stays paused until it is "
        "resumed in the Havelo app",
        file_, why, moved.error());
  }
  if (Status saved = SaveLocked(); !saved)
    services_.Logf("host: could not save the paused state: %v", saved.error());
}

}  // namespace hv::agentd::state
