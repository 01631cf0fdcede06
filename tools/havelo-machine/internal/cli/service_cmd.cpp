// `service install|uninstall|status`: the per-user launch agent by hand.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "base/fmt/fmt.h"
#include "base/fs/fs.h"
#include "base/fs/path.h"
#include "base/proc/runner.h"
#include "tools/havelo-machine/internal/cli/cli.h"
#include "tools/havelo-machine/internal/service/service.h"

namespace hv::machine::cli {

Result<std::string> ExecutablePath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return Error("cannot find executable path");
  return std::string(buf, static_cast<size_t>(n));
}

Result<std::string> Executable() {
  const std::string path = HV_TRY(ExecutablePath());
  // Every element must exist: a program whose file was removed or replaced
  // while it ran ("... (deleted)") has no path to install at.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return fs::PathErr("realpath", path, errno);
  return std::string(real.get());
}

Status CmdService(const Invocation& inv) {
  if (inv.args.empty()) return Error("service install|uninstall|status");
  const std::string& sub = inv.args.front();
  flag::FlagSet flags("service");
  bool linger = false, dryRun = false;
  flags.BoolVar(&linger, "linger", false, "Linux: keep running without a login (unattended machines)");
  flags.BoolVar(&dryRun, "dry-run", false, "print what would be installed");
  HV_TRY(ParseOptions(flags, std::vector<std::string>(inv.args.begin() + 1, inv.args.end()), OnBadOption::Exit, inv));
  state::Home home = HV_TRY(OpenHome(inv));

  proc::ExecRunner runner;
  service::Manager manager(service::ThisPlatform(runner));
  if (sub == "install") {
    HV_TRY(ExecutablePath());
    // Links that cannot be resolved leave no path, which is refused below.
    const std::string binary = Executable().value_or("");
    if (dryRun) {
      auto [path, text] = HV_TRY(manager.Files(binary, home.Dir(), linger));
      inv.io.out(Sprintf("# %s\n%s", path, text));
      return Ok();
    }
    HV_TRY(manager.Install(binary, home.Dir(), linger));
    inv.io.out(manager.StatusSentence() + "\n");
    return Ok();
  }
  if (sub == "uninstall") return manager.Uninstall();
  if (sub == "status") {
    inv.io.out(manager.StatusSentence() + "\n");
    return Ok();
  }
  return Errorf("unknown service command %q", sub);
}

}  // namespace hv::machine::cli
