#include "apps/desktop/agent/internal/host/state.h"

#include "apps/desktop/agent/internal/host/host.h"
#include "apps/desktop/agent/internal/keystore/keystore.h"
#include "base/fs/fs.h"

namespace hv::agentd::host {

Persisted LoadState(const std::string& path) {
  Persisted st;
  auto data = fs::ReadFile(path);
  if (!data) return st;
  // A decode that fails part-way leaves the fields it reached.
  (void)json::DecodeInto(*data, st, json::Lenient());
  return st;
}

Status SaveState(const std::string& path, const Persisted& st) {
  json::WriteOptions opts;
  opts.indent = "  ";
  return keystore::WriteFileAtomic(path, json::Encode(st, opts), 0600);
}

Status Host::SaveStateLocked() { return SaveState(cfg_.paths.StateFile(), st_); }

}  // namespace hv::agentd::host
