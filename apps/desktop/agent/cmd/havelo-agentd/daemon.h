// The pieces of the daemon's start-up and of supervise, apart so that
// tests reach them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "apps/desktop/agent/internal/ipc/ipc.h"
#include "apps/desktop/agent/internal/paths/paths.h"
#include "base/error/error.h"
#include "base/fs/fs.h"
#include "base/log/log.h"
#include "base/rt/clock.h"

namespace hv::agentd::cmd {

// The program that opens a macOS application bundle.
inline constexpr std::string_view kOpenProgram = "/usr/bin/open";

// The daemon's own soft ceilings.
inline constexpr uint64_t kMemoryCeiling = uint64_t{128} << 20;
inline constexpr int kMaxCPUs = 2;

// The argument vector that starts the desktop application as the
// indicator: `openProgram` -g -a <bundle>.app --args --agent-indicator when
// the path has ".app/" after its first character, else the path itself
// with --agent-indicator.
std::vector<std::string> IndicatorCommand(const std::string& appPath, std::string_view openProgram);
// Starts that command in a new session with every standard stream on the
// null device; returns once it has started (or could not) and reaps the
// child on a task of its own.
Status LaunchIndicator(const std::string& appPath, std::string_view openProgram = kOpenProgram);

// Whether the desktop application is still installed: false only when the
// path does not exist (ENOENT, ENOTDIR). Any other failure to look counts
// as installed and is logged.
bool AppInstalled(const std::string& appPath, const ipc::LogSink& logf);

// The owner check for the application at `appPath`, pinned now. When the
// pin cannot be made the failure is logged and every check answers it.
ipc::OwnerCheck OwnerVerifier(const std::string& appPath, bool requireRootOwned, const ipc::LogSink& logf);

// Held by the running daemon for its whole life under this name in its
// state folder, so that one daemon acts on a state folder whatever its
// runtime folder, and in its runtime folder, so that one serves a socket.
inline constexpr std::string_view kInstanceLock = "agentd.lock";

// The two folders the daemon locks, which LockInstance treats apart.
enum class InstanceDir : uint8_t {
  // The state folder: the person's own, under their home or the folder
  // they chose, taken as it is (a link to a folder included).
  State,
  // The runtime folder, which may be made in the shared /tmp: it must pass
  // ipc::CheckPrivateDir before anything in it is opened.
  Runtime,
};

// Takes the daemon's lock in `dir`, making the folder (0700) when it is
// missing and creating nothing else; the lock file is never opened through
// a link (fs::ErrSymlink). ipc::ErrAlreadyRunning when another daemon
// holds it; for the runtime folder, the check's error when the folder is
// not this user's private one. Every other error names the folder or the
// file and what is wrong with it.
Result<fs::FileLock> LockInstance(const std::string& dir, InstanceDir kind);

// The daemon log at `path` ("YYYY/MM/DD HH:MM:SS message" in UTC), on
// standard error and in the file, with the built-in secret patterns
// masked. A file above 5 MiB is moved to path.1 first; a file that cannot
// be opened leaves standard error alone.
log::PlainLogger OpenDaemonLog(const std::string& path);
// The same log for a start that could not take its locks: to the file
// alone (the caller writes standard error itself), created when missing but
// never rotated, since another daemon may be writing it.
log::PlainLogger OpenDaemonLogUnlocked(const std::string& path);

// What supervise runs, and how it waits.
struct SuperviseOptions {
  std::string exe;                // the program; "run" and `args` follow
  std::vector<std::string> args;  // given to supervise
  // Runs argv to its end with no standard streams; true when it exited 0.
  // The real program when null.
  std::function<bool(const std::vector<std::string>& argv)> run;
  // The pause between runs; a sleep when null.
  std::function<void(std::chrono::nanoseconds)> wait;
  const rt::Clock* clock = nullptr;  // how long a run lasted; the system clock when null
};

// Restarts `run` until it exits 0: after 1, 2, 4 ... 60 s, back to 1 s
// after a run that lasted more than 60 s. Returns 0.
int Supervise(const SuperviseOptions& opts);

}  // namespace hv::agentd::cmd
