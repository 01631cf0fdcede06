// Whether the desktop application is still installed, and this
// installation's removal once it is gone.
#pragma once

#include <mutex>
#include <string>

#include "apps/desktop/agent/internal/host/parts.h"
#include "base/rt/context.h"

namespace hv::agentd::host {

// Every member may be called from any task. Its lock is a leaf: held for a
// moment, with nothing called under it; the removal runs outside it.
class InstallWatch {
 public:
  // Reads the application's path from `state`, asks cfg.appInstalled
  // (none: it is installed). A removal logs and audits
  // "host.self_uninstall" with its reason, revokes `agent`, purges with
  // cfg.onUninstall and stops `life`. Each must outlive the object.
  InstallWatch(const Config& cfg, services::Services& services, state::State& state, machine::Agent& agent,
               Lifecycle& life);

  // The periodic check: the second miss in a row removes this
  // installation; a check that finds the application starts the count
  // again.
  void Check(const rt::ContextPtr& ctx);
  // An uninstall hint: looks again after cfg.uninstallHintConfirm and
  // removes this installation when the application is still gone. True
  // when it was still gone after the wait (the removal happens once,
  // whoever asks first, so it may be another caller's); false at once
  // when `ctx` ends during the wait.
  bool CheckNow(const rt::ContextPtr& ctx);

 private:
  bool Installed(const std::string& app) const;
  // Once in the host's life, whoever asks first.
  void Remove(const rt::ContextPtr& ctx, const std::string& appPath, const std::string& reason);

  const Config& cfg_;
  services::Services& services_;
  state::State& state_;
  machine::Agent& agent_;
  Lifecycle& life_;

  std::mutex mu_;  // the two fields below
  int missing_ = 0;
  bool removing_ = false;
};

}  // namespace hv::agentd::host
