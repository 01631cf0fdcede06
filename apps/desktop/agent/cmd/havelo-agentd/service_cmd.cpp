// service install|uninstall: the per-user service that starts `run` at
// login.
#include <cstdlib>
#include <tuple>

#include "apps/desktop/agent/cmd/havelo-agentd/app.h"
#include "apps/desktop/agent/internal/paths/paths.h"
#include "apps/desktop/agent/internal/service/service.h"
#include "base/fs/path.h"
#include "base/json/record.h"
#include "config/settings.h"

namespace hv::agentd::cmd {

namespace {

// Fields in sorted order: the outputs print their keys sorted.
struct InstalledOut {
  std::string agent;
  std::string exe;
  std::string helper;
  bool installed = false;
  static constexpr auto JsonFields() {
    return json::Fields(json::F("agent", &InstalledOut::agent), json::F("exe", &InstalledOut::exe),
                           json::F("helper", &InstalledOut::helper),
                           json::F("installed", &InstalledOut::installed));
  }
};

// Printed after an uninstall that succeeded, so the default false is already the right answer.
struct RemovedOut {
  bool installed = false;
  static constexpr auto JsonFields() { return json::Fields(json::F("installed", &RemovedOut::installed)); }
};

// The service runs the programs installed beside this one, which need
// not be the program running now.
service::Spec SpecFor(const std::string& self) {
  service::Spec spec;
  spec.exe = fs::Join(self, "havelo-agentd");
  // Install reads this list by position for its JSON output: args[2] is the agent's path and
  // args[4] the helper's. A flag put in before them would shift what gets reported.
  spec.args = {"run",    "--agent", fs::Join(self, "havelo-machine"), "--helper", fs::Join(self, "havelo-elevate"),
               "--app", DefaultAppPath(self)};
  // A home folder set for this command is written into the service, so the daemon it starts gets
  // the same one. Set but empty counts as unset.
  if (const char* home = std::getenv("HAVELO_AGENT_HOME"); home != nullptr && *home != '\0') {
    spec.env["HAVELO_AGENT_HOME"] = home;
  }
  spec.memoryMax = "512M";
  spec.cpuQuota = "50%";
  return spec;
}

int Install(service::Manager& manager, const Invocation& inv) {
  std::string version;
  flag::FlagSet flags("service install");
  // Accepted and ignored: the service always runs the programs beside this one.
  flags.StringVar(&version, "version", settings::kVersion, "version directory to install into");
  // The first argument is the word "install" itself, so the flags start one past it.
  if (auto code = ParseOrExit(flags, {inv.args.begin() + 1, inv.args.end()}, inv.io)) return *code;
  // Only success matters here and the paths are dropped: without default paths the install ends
  // before the manager is asked for anything.
  if (auto p = paths::Default(); !p) {
    inv.io.err(p.error().Message() + "\n");
    return kExitFailure;
  }
  const service::Spec spec = SpecFor(SelfDir());
  if (Status st = manager.Install(spec); !st) {
    inv.io.err(st.error().Message() + "\n");
    return kExitFailure;
  }
  EmitJSON(inv.io, json::ToValue(InstalledOut{spec.args[2], spec.exe, spec.args[4], true}));
  return kExitOK;
}

}  // namespace

// Needs at least one argument, since front() on an empty list is undefined. The manager is
// obtained before the subcommand is looked at, so where there is none, even a misspelt subcommand
// gets the manager's error and not the usage text.
int CmdService(const Invocation& inv) {
  auto manager = service::ForSystem();
  if (!manager) {
    inv.io.err(manager.error().Message() + "\n");
    return kExitFailure;
  }
  const std::string& sub = inv.args.front();
  if (sub == "install") return Install(**manager, inv);
  if (sub != "uninstall") return Usage(inv.io);
  if (Status st = (*manager)->Uninstall(); !st) {
    inv.io.err(st.error().Message() + "\n");
    return kExitFailure;
  }
  EmitJSON(inv.io, json::ToValue(RemovedOut{}));
  return kExitOK;
}

}  // namespace hv::agentd::cmd
