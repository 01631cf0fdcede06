#include "apps/desktop/agent/internal/machine/machine.h"

namespace hv::agentd::machine {

ExecOutput RealExecEnv(const rt::ContextPtr& ctx, const std::vector<std::string>& extraEnv,
                       std::string_view input, const std::string& program,
                       const std::vector<std::string>& args) {
  proc::Spec spec;
  spec.program = program;
  spec.argv.reserve(args.size() + 1);
  spec.argv.push_back(program);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.inheritEnv = true;  // later entries win over the daemon's own
  spec.env = extraEnv;

  proc::RunLimits limits;
  // A run past its limit is killed outright: it gets no time to answer.
  limits.grace = std::chrono::nanoseconds(0);
  // A child of the program that keeps its output open must not hold the
  // caller beyond this.
  limits.drainAfterExit = std::chrono::seconds(2);

  ExecOutput out;
  auto res = proc::Run(ctx, std::move(spec), input, limits);
  if (!res) {
    out.exitCode = -1;
    out.err = res.error();
    return out;
  }
  out.stdOut = std::move(res->stdOut);
  out.stdErr = std::move(res->stdErr);
  out.exitCode = res->state.ExitCode();
  return out;
}

}  // namespace hv::agentd::machine
