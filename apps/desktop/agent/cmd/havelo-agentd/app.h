// The havelo-agentd command line: the command table, its output and exit
// conventions, and the daemon's start-up. main.cpp only wires the process
// to Main.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/flag/flag.h"
#include "base/json/json.h"
#include "base/rt/context.h"

namespace hv::agentd::ipc {
class Client;
}  // namespace hv::agentd::ipc

namespace hv::agentd::cmd {

// Exit statuses of the whole command line.
inline constexpr int kExitOK = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitBadOptions = 2;
inline constexpr int kExitUsage = 64;
inline constexpr int kExitUnavailable = 69;

using Writer = std::function<void(std::string_view)>;

// The process's output streams as the commands see them.
struct IO {
  Writer out;
  Writer err;
};

// What a command runs with: the arguments its row gives it, and the
// streams.
struct Invocation {
  std::vector<std::string> args;
  IO io;
};

// A command: its exit status.
using CommandFn = int (*)(const Invocation&);

// Runs one command line (without the program name); returns the exit
// status.
int Main(std::vector<std::string> args, IO io);

// "usage: havelo-agentd run|supervise|..." without its newline.
std::string_view UsageLine();
// The usage line and a newline on standard error; kExitUsage.
int Usage(const IO& io);

// Compact JSON, a newline; keys as the value holds them, < > & escaped.
void EmitJSON(const IO& io, const json::Value& value);

// Parses args for run, service install and uninstall: a bad option prints
// the parser's message and the option summary and gives 2, a request for
// help prints the summary and gives 0; nullopt when parsing succeeded.
std::optional<int> ParseOrExit(flag::FlagSet& flags, const std::vector<std::string>& args, const IO& io);

// ---- where the program lives ----

// The running executable's path as the system gives it, made absolute
// against the working folder (a leading "./" dropped first); "" when
// there is none or the working folder is unknown.
std::string ExecutablePath();
// The folder of the running executable with symbolic links resolved (the
// unresolved path when resolving fails); "." when the path is unknown.
std::string SelfDir();
// The desktop executable that belongs to an installation whose agent
// folder is `selfDir` on `system`: macOS two levels up, then MacOS/havelo;
// Windows one level up, then havelo.exe; elsewhere one level up, then
// havelo.
std::string AppPathFor(std::string_view system, std::string_view selfDir);
// The default -app of run and service install on this build.
std::string DefaultAppPath(std::string_view selfDir);

// ---- the running daemon ----

// No daemon answers for this user.
inline const Sentinel ErrNotRunning{"havelo-agentd is not running for this user"};

// Connects to this user's daemon with the owner token: the folders' error,
// ErrNotRunning when the token file is missing or the socket not dialled,
// "havelo-agentd's token could not be read: " and why for a token file
// that is there but unreadable, or the handshake's error.
Result<std::unique_ptr<ipc::Client>> DialHost(const rt::ContextPtr& ctx);

// The options of run; supervise checks them too before it starts run.
struct RunOptions {
  std::string agent;
  std::string helper;
  std::string app;
};
void DeclareRunFlags(flag::FlagSet& flags, RunOptions& opts);

// ---- the commands ----
int CmdRun(const Invocation& inv);
int CmdSupervise(const Invocation& inv);
int CmdIPC(const Invocation& inv, std::string_view method);
int CmdPaths(const Invocation& inv);
int CmdMethods(const Invocation& inv);
int CmdVersion(const Invocation& inv);
// `service` gets its sub-command first in args.
int CmdService(const Invocation& inv);
int CmdUninstall(const Invocation& inv);
int CmdStartup(const Invocation& inv);

}  // namespace hv::agentd::cmd
