// startup: the sign-in start entry of the desktop application, which only
// Windows has.
#include "apps/desktop/agent/cmd/havelo-agentd/app.h"
#include "apps/desktop/agent/internal/startup/startup.h"
#include "base/fs/fs.h"
#include "base/json/record.h"

namespace hv::agentd::cmd {

// Applies the requested mode to the desktop application's sign-in start entry and prints the
// outcome as JSON. Bad flags or stray arguments end it with the usage status, and an executable
// that cannot be found ends it before the registry is opened, so neither changes an entry.
int CmdStartup(const Invocation& inv) {
  std::string app;
  std::string mode;
  flag::FlagSet flags("startup", flag::ErrorHandling::ContinueOnError);
  flags.SetOutput(inv.io.err);
  flags.StringVar(&app, "app", "", "installed desktop executable");
  flags.StringVar(&mode, "mode", "preserve", "on, off, or preserve");
  if (!flags.Parse(inv.args) || flags.NArg() > 0) return kExitUsage;

  if (auto st = fs::Stat(app); !st) {
    inv.io.err(st.error().Message() + "\n");
    return kExitFailure;
  }
  auto registry = startup::ForSystem();
  if (!registry) {
    inv.io.err(registry.error().Message() + "\n");
    return kExitFailure;
  }
  // The status comes beside the result, which is printed only on success.
  auto [result, st] = startup::Converge(**registry, app, mode);
  if (!st) {
    inv.io.err(st.error().Message() + "\n");
    return kExitFailure;
  }
  EmitJSON(inv.io, json::ToValue(result));
  return kExitOK;
}

}  // namespace hv::agentd::cmd
