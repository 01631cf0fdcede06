// The command runner: how code reaches a platform program (program,
// arguments, stdin, deadline -> stdout, stderr, status). Production code
// holds an ExecRunner; tests hand in a FakeRunner (fake_runner.h).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "base/proc/proc.h"
#include "base/rt/context.h"

namespace hv::proc {

// Set on the error when a program wrote more to stdout than the runner
// keeps: a cut answer must not pass for a whole one.
inline const Sentinel ErrOutputTooLarge{"output too large"};

struct Command {
  std::string program;  // an absolute path, or a name looked up in $PATH
  std::vector<std::string> args;  // after argv[0]
  std::string stdIn;
  // The child is terminated when this passes (besides when ctx ends).
  std::optional<rt::SteadyTime> deadline;
};

struct Output {
  std::string stdOut, stdErr;
  int exitCode = 0;    // -1 when killed by a signal
  std::string status;  // "exit status 1", "signal: killed"
};

// Runs one program to its end. A program that ran and failed is an Output
// with its exit code; the error is for one that could not start, was cut
// short by the context or the deadline, or wrote too much.
class Runner {
 public:
  virtual ~Runner() = default;
  virtual Result<Output> Run(const rt::ContextPtr& ctx, const Command& cmd) = 0;
};

// The real runner: starts the program with our environment and collects
// its output with proc::Run.
class ExecRunner final : public Runner {
 public:
  explicit ExecRunner(RunLimits limits = {}) : limits_(limits) {}
  Result<Output> Run(const rt::ContextPtr& ctx, const Command& cmd) override;

 private:
  RunLimits limits_;
};

}  // namespace hv::proc
