// purge: the device key, the four folders and the per-user service.
#include <cerrno>

#include "apps/desktop/agent/cmd/havelo-agentd/uninstall.h"
#include "apps/desktop/agent/internal/keystore/keystore.h"
#include "apps/desktop/agent/internal/service/service.h"
#include "base/fmt/fmt.h"
#include "base/fs/fs.h"
#include "base/fs/path.h"

namespace hv::agentd::cmd {

namespace {

// The daemon's device key in its keystore.
constexpr std::string_view kDeviceKeySecret = "device-key";

// Removes `dir`; a folder that permissions keep, or that gained a file
// while it was emptied (a daemon asked to stop writes its last log lines
// as it goes), is tried again until `deadline` on opts.clock.
Status RemoveUntil(const std::string& dir, const PurgeOptions& opts, rt::SteadyTime deadline) {
  const rt::Clock& clock = *opts.clock;
  for (;;) {
    Status st = opts.removeAll ? opts.removeAll(dir) : fs::RemoveAll(dir);
    if (st) return Ok();
    const auto now = clock.Monotonic();
    const bool again = Is(st.error(), fs::ErrPermission) || fs::ErrnoOf(st.error()) == ENOTEMPTY;
    if (!again || now >= deadline) return Errorf("purge %s: %w", dir, st.error());
    (void)clock.SleepUntil(rt::Background(), std::min(deadline, now + opts.retryEvery));
  }
}

// The failures as one error, one text per line.
Error Joined(const std::vector<Error>& errs) {
  std::string text;
  for (const Error& e : errs) {
    if (!text.empty()) text += "\n";
    text += e.Message();
  }
  return hv::New(text);
}

}  // namespace

std::vector<std::string> PurgeTargets(const paths::Paths& p) {
  std::vector<std::string> out;
  for (const std::string* dir : {&p.stateDir, &p.logDir, &p.runtimeDir, &p.binDir}) {
    // Never the whole file system, whatever the folders say.
    if (dir->empty() || fs::Clean(*dir) == "/") continue;
    out.push_back(*dir);
  }
  return out;
}

Status RemoveService(const PurgeOptions& opts) {
  auto manager = opts.manager ? opts.manager() : service::ForSystem();
  if (!manager) return manager.error();
  return (*manager)->Uninstall();
}

Status Purge(keystore::Store* store, const LineLog& log, const paths::Paths& p, const PurgeOptions& opts) {
  std::vector<Error> failures;
  if (store != nullptr) {
    if (Status st = store->Delete(kDeviceKeySecret); !st) failures.push_back(st.error());
  }
  const auto deadline = opts.clock->Monotonic() + opts.deadline;
  for (const std::string& dir : PurgeTargets(p)) {
    if (Status st = RemoveUntil(dir, opts, deadline); !st)
      failures.push_back(st.error());
  }
  if (Status st = RemoveService(opts); !st && log) log(Sprintf("uninstall: service: %v", st.error()));
  if (failures.empty()) return Ok();
  return Joined(failures);
}

}  // namespace hv::agentd::cmd
