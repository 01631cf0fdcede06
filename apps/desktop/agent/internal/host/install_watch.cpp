/*
 * Decides that the desktop application is gone and then removes this agent. Both ways in need two
 * misses: Check counts them across its calls, while CheckNow looks twice around a wait and neither
 * reads nor resets that count. They meet in Remove, which lets one caller through and ends by
 * stopping the host's lifecycle.
 */
#include "apps/desktop/agent/internal/host/install_watch.h"

#include "apps/desktop/agent/internal/host/host.h"
#include "apps/desktop/agent/internal/host/lifecycle.h"
#include "apps/desktop/agent/internal/services/services.h"
#include "apps/desktop/agent/internal/state/state.h"
#include "base/fmt/fmt.h"

namespace hv::agentd::host {

InstallWatch::InstallWatch(const Config& cfg, services::Services& services, state::State& state,
                           machine::Agent& agent, Lifecycle& life)
    : cfg_(cfg), services_(services), state_(state), agent_(agent), life_(life) {}

// No recorded application, or no way to ask, counts as installed.
bool InstallWatch::Installed(const std::string& app) const {
  return app.empty() || !cfg_.appInstalled || cfg_.appInstalled(app);
}

void InstallWatch::Check(const rt::ContextPtr& ctx) {
  const std::string app = state_.Get().appPath;
  const bool installed = Installed(app);
  bool remove = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (installed) {
      missing_ = 0;
    } else {
      ++missing_;
      // Miss, miss gives 2 and removes; miss, hit, miss leaves the count at 1. Later misses keep
      // this true, and removing_ turns those calls into no-ops.
      remove = missing_ >= 2;
    }
  }
  if (remove) Remove(ctx, app, "app missing: " + app);
}

bool InstallWatch::CheckNow(const rt::ContextPtr& ctx) {
  const std::string app = state_.Get().appPath;
  if (Installed(app)) {
    services_.Logf("host: uninstall hint ignored: the Havelo app is still installed");
    return false;
  }
  // Said before the wait, so that whoever watches the log knows the first
  // look is over.
  services_.Logf("host: uninstall hint: the Havelo app at %s is missing; looking again in %s", app,
                 gofmt::FormatDuration(cfg_.uninstallHintConfirm));
  if (!rt::Sleep(ctx, services_.Clock(), cfg_.uninstallHintConfirm)) return false;
  // Asks about the path read before the wait, so both looks concern the same application.
  if (Installed(app)) {
    services_.Logf("host: uninstall hint ignored: the Havelo app is back");
    return false;
  }
  Remove(ctx, app, "app removed by the package manager: " + app);
  return true;
}

void InstallWatch::Remove(const rt::ContextPtr& ctx, const std::string& appPath, const std::string& reason) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The flag is never cleared, so a second caller returns at once, perhaps while the first is
    // still revoking.
    if (removing_) return;
    removing_ = true;
  }
  services_.Logf("host: the Havelo app at %s is gone; removing this agent", appPath);
  services_.Audit("host.self_uninstall", reason);
  (void)agent_.Revoke(ctx);
  // The results of the revocation and the purge are dropped, so a failure of either still lets the
  // host stop.
  if (cfg_.onUninstall) (void)cfg_.onUninstall();
  life_.Stop();
}

}  // namespace hv::agentd::host
