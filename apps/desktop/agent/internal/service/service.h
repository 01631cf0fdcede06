// The daemon as a per-user service of the system, so that `havelo-agentd
// run` starts at login and again after a failure: a launchd launch agent
// on darwin, a systemd user unit on Linux. The definitions are rendered
// from a Spec, written atomically and loaded or unloaded with the
// system's service manager, which is reached only through a RunFunc.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/fs/dirs.h"

namespace hv::agentd::service {

// The launchd job's label; also the property list's base name.
inline constexpr std::string_view kLabel = "app.havelo.agentd";
inline constexpr std::string_view kPlistName = "app.havelo.agentd.plist";
inline constexpr std::string_view kUnitName = "havelo-agentd.service";
// The service managers' programs: launchd's by its fixed path, systemd's
// by name on the search path.
inline constexpr std::string_view kLaunchctl = "/bin/launchctl";
inline constexpr std::string_view kSystemctl = "systemctl";

// The service to install.
struct Spec {
  std::string exe;                          // absolute path of the program
  std::vector<std::string> args;            // its arguments, in order
  std::map<std::string, std::string> env;   // set for it; may be empty
  std::string memoryMax;                    // unit syntax ("512M"); empty for none
  std::string cpuQuota;                     // unit syntax ("50%"); empty for none
};

// The launchd property list of the job. MemoryMax and CPUQuota have no
// place in it.
std::string LaunchdPlist(const Spec& spec);
// The systemd user unit.
std::string SystemdUnit(const Spec& spec);

// A word of a unit file: in double quotes, with a backslash and a double
// quote escaped by a backslash and "%" doubled (systemd's specifiers).
// With `doubleDollar` "$" is doubled too, for the argument words of
// ExecStart=, where systemd substitutes variables; the program path and
// Environment= take "$" as it is.
std::string SystemdQuote(std::string_view s, bool doubleDollar);

// Runs a program to its end and tells whether it exited with 0.
using RunFunc = std::function<Status(std::string_view program, const std::vector<std::string>& args)>;

// The RunFunc of this system: runs `program` (a bare name is looked up on
// the search path) with its standard output and standard error collected.
// A failure reads "<program> [<args>]: <failure>: <output>", the failure
// being the exit status or why it could not run, the output trimmed of
// white space at both ends.
Status Run(std::string_view program, const std::vector<std::string>& args);

// One system's service manager.
class Manager {
 public:
  virtual ~Manager() = default;
  // Writes the definition (its folder made 0755 with parents, the file
  // 0644 atomically) and loads it, replacing a job loaded before so that a
  // new program, arguments or environment take effect at once. A failed
  // load leaves the new file in place.
  virtual Status Install(const Spec& spec) = 0;
  // Whether the definition file is there.
  virtual bool Installed() = 0;
  // Unloads the job (best effort) and removes the file; a file already
  // gone is no error.
  virtual Status Uninstall() = 0;
};

// The launch agent. Install: bootout (ignored), bootstrap (its error is
// the result). Uninstall: bootout (ignored), then the file's removal.
class Launchd final : public Manager {
 public:
  // `dir` is ~/Library/LaunchAgents; `launchctl` is kLaunchctl in
  // production.
  Launchd(std::string dir, uint32_t uid, RunFunc run, std::string launchctl = std::string(kLaunchctl));

  Status Install(const Spec& spec) override;
  bool Installed() override;
  Status Uninstall() override;

  std::string Path() const;
  // "gui/<uid>/app.havelo.agentd" and "gui/<uid>".
  std::string Target() const;
  std::string Domain() const;

 private:
  std::string dir_;
  uint32_t uid_;
  RunFunc run_;
  std::string launchctl_;
};

// The systemd user unit. Install: daemon-reload, enable, restart, each
// error ending the call. Uninstall: disable --now (ignored), the file's
// removal, daemon-reload (its error is the result when there was a file;
// with none, nothing was installed and the call succeeds).
class Systemd final : public Manager {
 public:
  // `dir` is <XDG config folder>/systemd/user.
  Systemd(std::string dir, RunFunc run);

  Status Install(const Spec& spec) override;
  bool Installed() override;
  Status Uninstall() override;

  std::string Path() const;

 private:
  std::string dir_;
  RunFunc run_;
};

// What a manager is made from.
struct Platform {
  fs::Environment env;  // HOME and XDG_CONFIG_HOME
  uint32_t uid = 0;
  RunFunc run;
};

// This process's environment and user id, with Run.
Platform ThisPlatform();

// The manager for a system name: "darwin" a Launchd, "linux" a Systemd,
// any other "service: unsupported operating system". A home folder that
// cannot be found fails first, whatever the name.
Result<std::unique_ptr<Manager>> ForOS(std::string_view system, const Platform& platform);
// The manager of the system this build runs on.
Result<std::unique_ptr<Manager>> ForSystem();

}  // namespace hv::agentd::service
