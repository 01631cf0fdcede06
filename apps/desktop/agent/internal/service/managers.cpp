// Loading and unloading the definitions with launchctl and systemctl.
#include <unistd.h>

#include "apps/desktop/agent/internal/keystore/keystore.h"
#include "apps/desktop/agent/internal/service/service.h"
#include "base/fmt/fmt.h"
#include "base/fs/fs.h"
#include "base/fs/mkdir.h"
#include "base/fs/path.h"
#include "base/fs/system.h"
#include "base/proc/runner.h"
#include "base/text/text.h"

namespace hv::agentd::service {

namespace {

// The folder (0755, with parents), then the file (0644, atomically).
Status WriteDefinition(const std::string& dir, const std::string& path, const std::string& text) {
  HV_TRY(fs::MkdirAll(dir, 0755));
  return keystore::WriteFileAtomic(path, text, 0644);
}

}  // namespace

Status Run(std::string_view program, const std::vector<std::string>& args) {
  proc::ExecRunner runner;
  proc::Command cmd{.program = std::string(program), .args = args};
  auto out = runner.Run(rt::Background(), cmd);
  if (!out) return Errorf("%s %v: %v: %s", program, args, out.error(), "");
  if (out->exitCode == 0) return Ok();
  return Errorf("%s %v: %v: %s", program, args, out->status, text::TrimSpace(out->stdOut + out->stdErr));
}

Launchd::Launchd(std::string dir, uint32_t uid, RunFunc run, std::string launchctl)
    : dir_(std::move(dir)), uid_(uid), run_(std::move(run)), launchctl_(std::move(launchctl)) {}

std::string Launchd::Path() const { return fs::Join(dir_, std::string(kPlistName)); }
std::string Launchd::Domain() const { return "gui/" + std::to_string(uid_); }
std::string Launchd::Target() const { return Domain() + "/" + std::string(kLabel); }

Status Launchd::Install(const Spec& spec) {
  HV_TRY(WriteDefinition(dir_, Path(), LaunchdPlist(spec)));
  // Nothing may be loaded yet; a job that is goes before the new one.
  (void)run_(launchctl_, {"bootout", Target()});
  return run_(launchctl_, {"bootstrap", Domain(), Path()});
}

bool Launchd::Installed() { return fs::Exists(Path()); }

Status Launchd::Uninstall() {
  (void)run_(launchctl_, {"bootout", Target()});
  return fs::RemoveIfExists(Path());
}

Systemd::Systemd(std::string dir, RunFunc run) : dir_(std::move(dir)), run_(std::move(run)) {}

std::string Systemd::Path() const { return fs::Join(dir_, std::string(kUnitName)); }

Status Systemd::Install(const Spec& spec) {
  HV_TRY(WriteDefinition(dir_, Path(), SystemdUnit(spec)));
  HV_TRY(run_(kSystemctl, {"--user", "daemon-reload"}));
  HV_TRY(run_(kSystemctl, {"--user", "enable", std::string(kUnitName)}));
  // restart, not start: a reinstall takes effect at once.
  return run_(kSystemctl, {"--user", "restart", std::string(kUnitName)});
}

bool Systemd::Installed() { return fs::Exists(Path()); }

Status Systemd::Uninstall() {
  (void)run_(kSystemctl, {"--user", "--no-block", "disable", "--now", std::string(kUnitName)});
  bool wasInstalled = true;
  if (Status removed = fs::Remove(Path()); !removed) {
    if (!fs::IsNotExist(removed.error())) return removed;
    wasInstalled = false;
  }
  Status reloaded = run_(kSystemctl, {"--user", "daemon-reload"});
  // With no unit there is nothing the reload must drop: a session without
  // a user manager (a container, CI) still has nothing installed.
  if (!wasInstalled) return Ok();
  return reloaded;
}

Platform ThisPlatform() {
  return Platform{.env = fs::ProcessEnvironment(), .uid = static_cast<uint32_t>(::getuid()), .run = Run};
}

Result<std::unique_ptr<Manager>> ForOS(std::string_view system, const Platform& platform) {
  const std::string home = HV_TRY(fs::HomeDir(platform.env));
  if (system == "darwin") {
    return std::unique_ptr<Manager>(
        std::make_unique<Launchd>(fs::Join(home, "Library", "LaunchAgents"), platform.uid, platform.run));
  }
  if (system == "linux") {
    std::string config = platform.env.getenv("XDG_CONFIG_HOME");
    if (config.empty()) config = fs::Join(home, ".config");
    return std::unique_ptr<Manager>(std::make_unique<Systemd>(fs::Join(config, "systemd", "user"), platform.run));
  }
  return Error("service: unsupported operating system");
}

Result<std::unique_ptr<Manager>> ForSystem() { return ForOS(SystemName(), ThisPlatform()); }

}  // namespace hv::agentd::service
