// Test doubles for sysinfo's platform: a probe answering from tables and a
// launcher whose notice processes end when the test says. Linked by tests
// only (target machine_sysinfo_fake).
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tools/havelo-machine/internal/sysinfo/platform.h"

namespace hv::machine::sysinfo {

// Answers from its members; a name missing from a table is an error of
// the kind the system would give ("no such file or directory").
class FakeProbe final : public Probe {
 public:
  std::string hostname;
  int64_t cpus = 1;
  std::map<std::string, std::string> env;
  std::optional<std::string> kernelRelease;
  std::map<std::string, std::string> sysctlStrings;
  std::map<std::string, uint64_t> sysctlInts;
  std::map<std::string, FsSpace> statfs;
  std::map<std::string, std::vector<std::string>> dirs;  // listed in byte order
  std::map<std::string, std::string> files;
  std::optional<std::vector<RawInterface>> interfaces;

  std::string Hostname() override { return hostname; }
  int64_t LogicalCPUs() override { return cpus; }
  std::string Getenv(std::string_view name) override;
  Result<std::string> KernelRelease() override;
  Result<std::string> SysctlString(std::string_view name) override;
  Result<uint64_t> SysctlUint64(std::string_view name) override;
  Result<FsSpace> StatFS(std::string_view path) override;
  Result<std::vector<std::string>> ListDir(std::string_view path) override;
  Result<std::string> ReadFile(std::string_view path) override;
  Result<std::vector<RawInterface>> Interfaces() override;
};

// Records every start; each started notice runs until End or Expire.
class FakeLauncher final : public Launcher {
 public:
  Result<std::unique_ptr<NoticeProcess>> Start(const std::vector<std::string>& argv) override;

  // Makes the next starts fail with `err` (none: start again).
  void FailStarts(std::optional<Error> err);
  std::vector<std::vector<std::string>> Starts() const;
  // Ends notice i as if its process exited.
  void End(size_t i);
  // Lets notice i's wait run out, as if its process hung past the limit.
  void Expire(size_t i);
  bool Killed(size_t i) const;
  // The limit notice i was waited for with (0 until its watcher waits).
  std::chrono::nanoseconds WaitLimit(size_t i) const;

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool ended = false, expired = false, killed = false;
    std::chrono::nanoseconds limit{0};
  };
  class Notice;
  std::shared_ptr<State> At(size_t i) const;

  mutable std::mutex mu_;
  std::optional<Error> fail_;
  std::vector<std::vector<std::string>> starts_;
  std::vector<std::shared_ptr<State>> states_;
};

}  // namespace hv::machine::sysinfo
