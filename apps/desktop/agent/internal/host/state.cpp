#include "apps/desktop/agent/internal/host/state.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "apps/desktop/agent/internal/host/host.h"
#include "apps/desktop/agent/internal/keystore/keystore.h"
#include "base/fs/fs.h"
#include "base/fs/path.h"

namespace hv::agentd::host {

LoadedState LoadState(const std::string& path) {
  LoadedState out;
  auto data = fs::ReadFileNoFollow(path, kMaxStateFile);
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

Status Host::SaveStateLocked() { return SaveState(cfg_.paths.StateFile(), st_); }

void Host::SetAsideDamagedStateLocked(const Error& why) {
  const std::string file = cfg_.paths.StateFile();
  const std::string aside = fs::Join(cfg_.paths.stateDir, kDamagedStateFile);
  // What the file said is unknown, the person's pause and blocks among
  // it: stay paused until the person says otherwise, and keep the file
  // for whoever looks into it.
  st_.paused = true;
  // Linked, not moved, where it can be: until the paused state replaces
  // it, the damaged file stays in place, so a start that ends in between
  // finds it again (and pauses) instead of no file (a fresh start). A
  // folder cannot be linked, nor replaced by a file, so it is moved.
  Status moved = fs::RemoveAll(aside);
  if (moved && ::link(file.c_str(), aside.c_str()) != 0 && ::rename(file.c_str(), aside.c_str()) != 0) {
    moved = fs::PathErr("rename", file, errno);
  }
  if (moved) {
    Logf(
        "host: %s could not be read (%v); it was moved to %s and remote access stays paused until it is "
        "resumed in the Havelo app",
        file, why, aside);
  } else {
    Logf(
        "host: %s could not be read (%v) nor moved aside (%v); remote access stays paused until it is "
        "resumed in the Havelo app",
        file, why, moved.error());
  }
  if (Status saved = SaveStateLocked(); !saved)
    Logf("host: could not save the paused state: %v", saved.error());
}

}  // namespace hv::agentd::host
