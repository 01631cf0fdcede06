// The host's hooks that only the program's entry can supply: the
// indicator launcher, the installation test and the owner verifier.
#include <cerrno>
#include <memory>

#include "apps/desktop/agent/cmd/havelo-agentd/daemon.h"
#include "apps/desktop/agent/internal/ownerid/ownerid.h"
#include "base/fs/fs.h"
#include "base/proc/proc.h"
#include "base/rt/thread.h"

namespace hv::agentd::cmd {

std::vector<std::string> IndicatorCommand(const std::string& appPath, std::string_view openProgram) {
  // Only a ".app/" after the first character names a bundle to open.
  size_t at = appPath.size() > 1 ? appPath.find(".app/", 1) : std::string::npos;
  if (at == std::string::npos) return {appPath, "--agent-indicator"};
  return {std::string(openProgram), "-g", "-a", appPath.substr(0, at + 4), "--args", "--agent-indicator"};
}

Status LaunchIndicator(const std::string& appPath, std::string_view openProgram) {
  proc::Spec spec;
  spec.argv = IndicatorCommand(appPath, openProgram);
  spec.program = spec.argv.front();
  spec.inheritEnv = true;
  spec.setsid = true;
  auto child = proc::Start(spec);
  if (!child) return child.error();
  // Only the start is awaited; the reaper leaves no zombie behind.
  auto running = std::make_shared<proc::Process>(std::move(*child));
  return rt::StartThread("indicator-wait", [running] { (void)running->Wait(); });
}

bool AppInstalled(const std::string& appPath, const ipc::LogSink& logf) {
  auto st = fs::Stat(appPath);
  if (st) return true;
  const int errnum = fs::ErrnoOf(st.error());
  if (errnum == ENOENT || errnum == ENOTDIR) return false;
  // A check that could not look is no proof that the application is gone:
  // counting it as missing would remove this installation for good.
  if (logf) {
    logf(Sprintf("host: cannot check the Havelo app at %s (%v); counting it as installed", appPath, st.error()));
  }
  return true;
}

ipc::OwnerCheck OwnerVerifier(const std::string& appPath, bool requireRootOwned, const ipc::LogSink& logf) {
  auto verifier = ownerid::Verifier::New(appPath, requireRootOwned);
  if (!verifier) {
    Error err = verifier.error();
    if (logf) {
      logf(Sprintf("host: owner identity unavailable (%v): the app's owner-only actions are refused until this is "
                   "fixed",
                   err));
    }
    return [err](const net::Conn&, const ipc::Peer&) -> Status { return err; };
  }
  std::shared_ptr<ownerid::Verifier> v = std::move(*verifier);
  return [v](const net::Conn& conn, const ipc::Peer& peer) { return v->Verify(conn.Fd(), peer.pid); };
}

}  // namespace hv::agentd::cmd
