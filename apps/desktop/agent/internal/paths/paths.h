// Where havelo-agentd keeps what it owns: state, log and runtime folders,
// the IPC endpoint and the folder for programs, for each system's layout.
// Computing the folders touches nothing except, on Windows, the pipe id
// file; folders are made only by Ensure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/fs/dirs.h"

namespace hv::agentd::paths {

inline const Sentinel ErrPipeIDDamaged{
    "paths: the agent's pipe id file is damaged; delete it to choose a new pipe name"};

// The daemon's folders. Every field is a path, except that on Windows
// socket is a named-pipe name.
struct Paths {
  std::string stateDir;    // private state: tokens, state files, secrets, the machine agent's state
  std::string logDir;      // the daemon's log and audit log
  std::string runtimeDir;  // the IPC socket and the pid file
  std::string socket;      // unix socket path, or the Windows pipe name with its id
  std::string binDir;      // programs; computed, never created here
  std::string pipeBase;    // Windows: the pipe name before "-<id>"; empty elsewhere

  std::string TokenFile() const;       // stateDir/ipc.token
  std::string AgentTokenFile() const;  // stateDir/agent.token
  std::string StateFile() const;       // stateDir/state.json
  std::string GrantsFile() const;      // stateDir/grants.json
  std::string PipeIDFile() const;      // stateDir/pipe.id
  std::string SecretsDir() const;      // stateDir/secrets
  std::string PIDFile() const;         // runtimeDir/agentd.pid
  std::string LogFile() const;         // logDir/agentd.log
  std::string AuditFile() const;       // logDir/audit.jsonl

  // Creates stateDir, logDir, runtimeDir and SecretsDir(), in that order,
  // with missing parents, and leaves each at mode 0700 (narrowing an
  // existing one). Stops at the first failure. Never creates binDir.
  Status Ensure() const;

  bool operator==(const Paths&) const = default;
};

// What the layouts read from the process: variables (an empty one counts
// as unset), the home folder, the numeric user id (for the short runtime
// folder) and, on Windows, the user's security identifier.
struct Environment {
  fs::Environment vars;
  uint32_t uid = 0;
  std::string userSID;  // "" when unknown (always, off Windows)
};

// The real process: its variables, account home and getuid().
Environment ProcessEnvironment();

// The folders for the running system in the real process.
Result<Paths> Default();

// The folders for `system` ("darwin", "linux", "freebsd", "openbsd",
// "netbsd", "windows"): the HAVELO_AGENT_HOME override when set, else the
// system's layout; on Windows the socket gets the pipe id, read or made in
// stateDir. On failure no Paths is returned.
Result<Paths> DefaultFor(std::string_view system, const Environment& env);

// base + "-" + id.
std::string PipeName(std::string_view base, std::string_view id);

// The pipe id kept in stateDir/pipe.id: the stored one, or a new one
// elected against other processes by an exclusive hard link. A damaged
// file fails with ErrPipeIDDamaged and is left alone.
Result<std::string> PipeID(std::string_view stateDir);

}  // namespace hv::agentd::paths
