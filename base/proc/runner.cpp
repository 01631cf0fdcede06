#include "base/proc/runner.h"

#include "base/fmt/fmt.h"

namespace hv::proc {

Result<Output> ExecRunner::Run(const rt::ContextPtr& ctx, const Command& cmd) {
  rt::ContextPtr runCtx = ctx;
  rt::CancelFunc cancel;
  if (cmd.deadline) std::tie(runCtx, cancel) = rt::WithDeadline(ctx, *cmd.deadline);

  Spec spec;
  spec.program = cmd.program;
  spec.argv.push_back(cmd.program);
  spec.argv.insert(spec.argv.end(), cmd.args.begin(), cmd.args.end());
  spec.inheritEnv = true;
  auto res = proc::Run(runCtx, std::move(spec), cmd.stdIn, limits_);
  if (cancel) cancel();
  if (!res) return res.error();
  if (res->interrupted) return Errorf("%s: %w", cmd.program, *res->interrupted);
  if (res->stdoutOverflow) {
    return Errorf("%s: %w (more than %d bytes)", cmd.program, ErrOutputTooLarge, limits_.maxStdout);
  }
  Output out;
  out.stdOut = std::move(res->stdOut);
  out.stdErr = std::move(res->stdErr);
  out.exitCode = res->state.ExitCode();
  out.status = res->state.String();
  return out;
}

}  // namespace hv::proc
