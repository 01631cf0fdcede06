// Running one command with secret variables in its environment only:
// optionally masking them in its output, passing the person's interrupt,
// termination and hang-up signals on, and reporting its end in the
// shell's convention of exit statuses.
#pragma once

#include <chrono>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/rt/context.h"
#include "tools/havelo-cli/internal/secrets/masker.h"

namespace hv::cli::run {

// An open descriptor as a writer: a child receives it as it is.
class FileWriter final : public secrets::Writer {
 public:
  explicit FileWriter(int fd) : fd_(fd) {}
  Status Write(std::string_view data) override;
  int Fd() const override { return fd_; }

 private:
  int fd_;
};

// A C++ stream as a writer, flushed after every write; a child reaches it
// through a pipe.
class StreamWriter final : public secrets::Writer {
 public:
  explicit StreamWriter(std::ostream& out) : out_(out) {}
  Status Write(std::string_view data) override;

 private:
  std::ostream& out_;
};

// The child's standard input: an open descriptor handed over as it is,
// else a stream of ours copied through a pipe, else nothing (empty input).
struct Input {
  int fd = -1;
  std::istream* stream = nullptr;
};

// The settings of one run.
struct RunOptions {
  // The program and its arguments; must not be empty.
  std::vector<std::string> Argv;  // NOLINT(readability-identifier-naming)
  // The secret variables to add.
  std::map<std::string, std::string> Env;  // NOLINT(readability-identifier-naming)
  // "K=V" entries to start from; absent: the client's own environment
  // (present but empty: none).
  std::optional<std::vector<std::string>> BaseEnv;  // NOLINT(readability-identifier-naming)
  // Wrap the child's standard output and error in maskers.
  bool Mask = false;  // NOLINT(readability-identifier-naming)
  // Absent: the client's standard input.
  std::optional<Input> Stdin;  // NOLINT(readability-identifier-naming)
  // nullptr: the client's standard output / error. One writer given for
  // both shares one masker and one pipe, so their bytes keep their order.
  secrets::Writer* Stdout = nullptr;  // NOLINT(readability-identifier-naming)
  secrets::Writer* Stderr = nullptr;  // NOLINT(readability-identifier-naming)
  // Empty: the client's working directory.
  std::string Dir;  // NOLINT(readability-identifier-naming)
  // Descriptors of the client above 2 that the child receives at the same
  // numbers; it gets no other but its three streams.
  std::vector<int> KeepFds;  // NOLINT(readability-identifier-naming)
  // Do not pass received signals on to the child.
  bool NoForward = false;  // NOLINT(readability-identifier-naming)
  // How long an interrupted child, or a pipe that a grandchild still holds
  // after the child's exit, may keep the run waiting.
  std::chrono::nanoseconds KillAfter = std::chrono::seconds(5);  // NOLINT(readability-identifier-naming)
};

// The base entries without those whose key is a variable's, then one
// entry per variable in ascending key order.
std::vector<std::string> Environ(const std::vector<std::string>& base,
                                 const std::map<std::string, std::string>& vars);

// The shell's status of an ended child: its exit code, or 128 + signal.
struct Ended {
  bool exited = false;
  int status = 0;  // the exit code, or the signal number
};
int exitStatus(const Ended& ended);  // NOLINT(readability-identifier-naming)

// The outcome of Run: an exit status, and for the caller to print, an
// error (none when the child ran and ended).
struct Outcome {
  int status = 0;
  std::optional<Error> error;
};

// Runs the command and waits for it; prints nothing itself. When ctx ends
// the child gets SIGINT, and SIGKILL KillAfter later.
Outcome Run(const rt::ContextPtr& ctx, const RunOptions& options);

}  // namespace hv::cli::run
