// The daemon's driver of the machine agent: every request is one short run
// of havelo-machine with a fixed argument shape, a time limit, the password
// storage key and a payload on standard input, and one JSON document read
// from standard output. It also prepares the long-running supervised agent.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "apps/desktop/agent/internal/machine/records.h"
#include "base/error/error.h"
#include "base/json/json.h"
#include "base/proc/proc.h"
#include "base/rt/context.h"

namespace hv::agentd::machine {

inline const Sentinel ErrNotInstalled{
    "machine: the Havelo Machines agent (havelo-machine) is not installed with this app"};
inline const Sentinel ErrInvalidStorageKey{"invalid password storage key"};
inline const Sentinel ErrOtherStorageKey{"password storage is already unlocked with another key"};
inline const Sentinel ErrNotPairingCode{"machine: that is not a Havelo pairing code"};
inline const Sentinel ErrNotEnrollSecret{"machine: that is not a Havelo enrollment secret"};

// The size of the storage key.
inline constexpr size_t kStorageKeySize = 32;
// The limit New gives every one-shot run.
inline constexpr std::chrono::seconds kDefaultTimeout{60};

// What one run of a program gave. Both outputs are kept in every case; a
// process ended by a signal has exit code -1 and no error.
struct ExecOutput {
  std::string stdOut;
  std::string stdErr;
  int exitCode = 0;
  std::optional<Error> err;  // it could not be started or waited for
};

// A runner that stands in for the real one (context, standard input,
// program, arguments after argv[0]); it receives no environment.
using ExecFunc = std::function<ExecOutput(const rt::ContextPtr& ctx, std::string_view input,
                                          const std::string& program, const std::vector<std::string>& args)>;

// A process described but not yet started, with what goes on its standard
// input (written whole at start, then closed).
struct PreparedProcess {
  proc::Spec spec;
  std::string stdIn;
};

// Starts `p` and writes its standard input. The input is at most the
// storage key, which a pipe takes whole, so the write never waits on the
// child.
Result<proc::Process> StartPrepared(const PreparedProcess& p);

// Replies of presence and devices (any values) and of browser-pair-sign
// (texts), as printed.
using AnyObject = std::map<std::string, json::Value>;
using TextObject = std::map<std::string, std::string>;

class Agent {
 public:
  Agent() = default;
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Path of havelo-machine.
  std::string Binary;  // NOLINT(readability-identifier-naming)
  // The machine agent's state directory, passed with --state-dir.
  std::string StateDir;  // NOLINT(readability-identifier-naming)
  // When set, runs every one-shot command in place of the real runner.
  ExecFunc Exec;  // NOLINT(readability-identifier-naming)
  // Limit of every one-shot run; 0 or less: only the caller's context.
  std::chrono::nanoseconds Timeout{0};  // NOLINT(readability-identifier-naming)
  // Extra NAME=value entries for every run, asked anew each time.
  std::function<std::vector<std::string>()> EnvFn;  // NOLINT(readability-identifier-naming)

  // Binary is set and names an existing entry (links followed) that is
  // not a directory.
  bool Present() const;

  // Holds `key` (32 bytes) in memory for every later run. The same key
  // again succeeds; another one while a key is held is refused and the
  // held key stays.
  Status SetStorageKey(std::string_view key);

  // The arguments of the long-running agent after the program:
  // run --state-dir <StateDir> --supervised.
  std::vector<std::string> SupervisedArgs() const;

  // The long-running agent: run --state-dir <StateDir> --supervised, the
  // key on standard input, the daemon's environment then EnvFn() then
  // `extraEnv` then the storage entry; outputs discarded. Not started.
  PreparedProcess RunCommand(const std::vector<std::string>& extraEnv) const;

  // The commands. Each result is meaningful only without an error; a
  // failure havelo-machine reports carries a CLIError payload.
  Result<PairResult> Pair(const rt::ContextPtr& ctx, const std::string& serverURL, const std::string& code,
                          const std::string& name, const std::vector<std::string>& labels) const;
  Result<MachineIdentity> Identity(const rt::ContextPtr& ctx) const;
  Result<AnyObject> PresenceProve(const rt::ContextPtr& ctx, const std::string& machineId,
                                  std::string_view challenge) const;
  Result<TextObject> BrowserPairSign(const rt::ContextPtr& ctx, std::string_view transcript) const;
  Result<EnrollResult> Enroll(const rt::ContextPtr& ctx, bool append, const std::string& apiURL,
                              const std::string& secret) const;
  Result<MachineStatus> StatusReport(const rt::ContextPtr& ctx) const;
  Result<AnyObject> Devices(const rt::ContextPtr& ctx) const;
  Result<ConsentAnswer> ReportConsent(const rt::ContextPtr& ctx, const std::string& machineId,
                                      const std::string& localConsentId, const std::string& answer,
                                      const Lease& lease) const;
  Result<ConsentAnswer> ReadConsent(const rt::ContextPtr& ctx, const std::string& machineId,
                                    const std::string& askId, const std::string& answer) const;
  hv::Status Pause(const rt::ContextPtr& ctx) const;
  hv::Status Resume(const rt::ContextPtr& ctx) const;
  hv::Status Release(const rt::ContextPtr& ctx) const;
  hv::Status Quiesce(const rt::ContextPtr& ctx) const;
  hv::Status StopCommands(const rt::ContextPtr& ctx) const;
  hv::Status Revoke(const rt::ContextPtr& ctx) const;

  // Reads a successful run's trimmed standard output; absent when the
  // output is not wanted.
  using Decoder = std::function<hv::Status(std::string_view out)>;
  // One run: args[0] is the command word (there is always one). `extraEnv`
  // comes before the storage entry.
  hv::Status CallEnv(const rt::ContextPtr& ctx, const std::vector<std::string>& extraEnv,
                     std::string_view payload, const Decoder& decode,
                     const std::vector<std::string>& args) const;

 private:
  struct StorageInput {
    std::string stdIn;
    std::vector<std::string> env;
  };
  StorageInput storageInput(std::string_view payload) const;  // NOLINT(readability-identifier-naming)

  mutable std::shared_mutex storageMu_;
  std::string storageKey_;  // empty, or the 32 bytes; never cleared
};

// An Agent for `binary` and `stateDir` with the default time limit.
std::shared_ptr<Agent> New(std::string binary, std::string stateDir);

// The real runner: the daemon's environment followed by `extraEnv`, the
// process killed when `ctx` ends, at most 2 s spent on its outputs after
// it has exited.
ExecOutput RealExecEnv(const rt::ContextPtr& ctx, const std::vector<std::string>& extraEnv,
                       std::string_view input, const std::string& program,
                       const std::vector<std::string>& args);

}  // namespace hv::agentd::machine
