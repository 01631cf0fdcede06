// The small interfaces through which sysinfo reaches the system: a probe
// for kernel values, files and interfaces, and a launcher for notice
// processes. The real ones work on this build's system; tests hand in
// the doubles of fake.h to run another system's variant.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "tools/havelo-machine/internal/sysinfo/sysinfo.h"

namespace hv::machine::sysinfo {

struct FsSpace {
  uint64_t totalBytes = 0;  // total blocks x block size
  uint64_t freeBytes = 0;   // blocks free to unprivileged users x block size
};

// One network interface as the system lists it.
struct RawInterface {
  std::string name;
  bool up = false;
  bool loopback = false;
  std::string hardware;                // raw bytes; empty when none
  std::vector<std::string> addresses;  // raw IPv4 (4 bytes) or IPv6 (16 bytes)
};

class Probe {
 public:
  virtual ~Probe() = default;
  // Empty when the system does not tell.
  virtual std::string Hostname() = 0;
  // Logical processors this process may run on.
  virtual int64_t LogicalCPUs() = 0;
  virtual std::string Getenv(std::string_view name) = 0;
  // The release field of the kernel's identification (uname).
  virtual Result<std::string> KernelRelease() = 0;
  // Named kernel values (sysctl); only macOS has them.
  virtual Result<std::string> SysctlString(std::string_view name) = 0;
  virtual Result<uint64_t> SysctlUint64(std::string_view name) = 0;
  virtual Result<FsSpace> StatFS(std::string_view path) = 0;
  // Entry names of a folder, sorted by byte.
  virtual Result<std::vector<std::string>> ListDir(std::string_view path) = 0;
  // A small system file (/proc, /sys, /etc).
  virtual Result<std::string> ReadFile(std::string_view path) = 0;
  // In the order the system lists them.
  virtual Result<std::vector<RawInterface>> Interfaces() = 0;
};

// The probe of the system this runs on.
Probe& SystemProbe();

// A started notice process.
class NoticeProcess {
 public:
  virtual ~NoticeProcess() = default;
  // Waits at most `d`; true when the process has ended.
  virtual bool WaitFor(std::chrono::nanoseconds d) = 0;
  // Kills the process (and what it started) and reaps it.
  virtual void Kill() = 0;
};

class Launcher {
 public:
  virtual ~Launcher() = default;
  // Starts argv[0] (an absolute path or a name found through PATH) and
  // returns once it runs.
  virtual Result<std::unique_ptr<NoticeProcess>> Start(const std::vector<std::string>& argv) = 0;
};

// Starts real processes, each in a group of its own.
Launcher& ProcessLauncher();

// The `network` list: interfaces that are up and not loopback, with their
// hardware address and IPv4 addresses (IPv4-mapped ones too).
std::vector<NetIf> NetworkFrom(const std::vector<RawInterface>& interfaces);

}  // namespace hv::machine::sysinfo
