// Havelo Remote, the login-item helper: with no arguments it runs the
// daemon from the desktop application's agent folder and lives as long as
// the daemon does; with "--permission" it reports (and requests) the
// privacy permissions the installation holds.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "apps/desktop/platform/platform.h"

namespace hv::desktop::remote {

// The exit status of the arguments that are not a valid command line.
inline constexpr int kUsageExit = 2;

// Run is the whole program after its own path: the exit status. The
// daemon mode (no arguments) blocks SIGTERM for the signal thread: call it
// from main, before any other thread starts.
int Run(const std::vector<std::string>& args, const platform::Platform& p, std::ostream& out,
        std::ostream& err);

// The pieces, for tests.

// The permission report as it is printed, with its newline.
Result<std::string> Report(platform::PermissionProbe& probe);

// The daemon's command line, from this helper's bundle location: the
// desktop application is four folders up.
struct DaemonLaunch {
  std::string program;
  std::vector<std::string> argv;  // argv[0] is the program
};
Result<DaemonLaunch> PlanDaemon(const platform::Bundle& self, platform::Bundles& bundles);

}  // namespace hv::desktop::remote
