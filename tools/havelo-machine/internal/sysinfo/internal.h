// Internal to sysinfo: the platform with its defaults filled in, and the
// variant pieces shared between files.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/proc/runner.h"
#include "base/rt/clock.h"
#include "tools/havelo-machine/internal/sysinfo/platform.h"
#include "tools/havelo-machine/internal/sysinfo/sysinfo.h"

namespace hv::machine::sysinfo::detail {

// Every system program sysinfo runs gets this long.
inline constexpr std::chrono::seconds kProgramLimit{20};

struct Resolved {
  std::string system;
  proc::Runner& runner;
  Probe& probe;
  Launcher& launcher;
  const rt::Clock& clock;
};
Resolved Resolve(const Platform& p);

// Runs a program within `deadline`; a program that could not run or
// exited non-zero is an error, as Go's exec Output reports it.
Result<std::string> Output(proc::Runner& runner, const rt::ContextPtr& ctx,
                           rt::SteadyTime deadline, std::string program,
                           std::vector<std::string> args);

Result<std::vector<USBDevice>> LinuxUSB(Probe& probe);

}  // namespace hv::machine::sysinfo::detail
