#include <sys/stat.h>

#include "apps/desktop/agent/internal/elevate/elevate.h"
#include "apps/desktop/agent/internal/elevated/elevated.h"
#include "apps/desktop/agent/internal/broker/pin.h"
#include "base/fmt/fmt.h"
#include "base/fs/fs.h"
#include "base/json/record.h"
#include "base/text/text.h"

namespace hv::agentd::elevate {
namespace {

// The default Exec.
class RealExec final : public proc::Runner {
 public:
  Result<proc::Output> Run(const rt::ContextPtr& ctx, const proc::Command& cmd) override {
    return realExec(ctx, cmd.program, cmd.args);
  }
};

}  // namespace

std::pair<bool, std::string> AppleScript::Available() {
  if (helper.empty()) return {false, "this Havelo install has no elevation helper"};
  Status st = exists ? exists(helper) : rootOwnedOrBundle(helper);
  if (!st) return {false, "the Havelo elevation helper is missing or not protected: " + st.error().Message()};
  return {true, ""};
}

Result<broker::Outcome> AppleScript::Run(const rt::ContextPtr& ctx, const broker::HelperRequest& req) {
  std::string encoded = HV_TRY(elevated::EncodeRequest(req));
  return run(ctx, Script(encoded, prompt(req)), req.requestId);
}

Result<broker::Outcome> AppleScript::RunPinned(const rt::ContextPtr& ctx, const broker::HelperRequest& req,
                                               std::string_view pin) {
  std::string encoded = HV_TRY(elevated::EncodeRequest(req));
  std::string shell =
      HV_TRY(PinnedShell(tmpParent.empty() ? kDefaultTmpParent : tmpParent, helper, pin, encoded));
  return run(ctx, ScriptPinned(shell, prompt(req)), req.requestId);
}

Result<broker::Outcome> AppleScript::run(const rt::ContextPtr& ctx, const std::string& script,
                                         std::string_view requestId) const {
  proc::Command cmd{.program = osascript, .args = {"-e", script}};
  Result<proc::Output> out = exec ? exec->Run(ctx, cmd) : RealExec().Run(ctx, cmd);
  if (!out) {
    if (Is(out.error(), ErrKilled)) {
      return Errorf(
          "elevate: the macOS administrator prompt was stopped; if it had already been answered the "
          "operation may "
          "have run and its result is lost (%v)",
          out.error());
    }
    return Errorf("elevate: osascript: %w", out.error());
  }
  if (out->exitCode != 0) {
    // -128 is the system's code for a cancelled administrator prompt.
    if (out->stdErr.find("(-128)") != std::string::npos) return broker::Outcome{.declined = true};
    if (out->stdErr.find(Sprintf("(%d)", kShellFailure)) != std::string::npos)
      return broker::ErrHelperMismatch;
    return Errorf("elevate: osascript exited %d: %s", out->exitCode, text::TrimSpace(out->stdErr));
  }
  return parseResponse(out->stdOut, requestId);
}

Result<broker::Outcome> parseResponse(std::string_view output, std::string_view expectedId) {
  auto resp = json::Decode<elevated::Response>(text::TrimSpace(output), json::Lenient());
  if (!resp) return Errorf("elevate: helper gave no readable result: %v", resp.error());
  if (resp->requestId != expectedId) {
    return Errorf("elevate: helper answered request %q, expected %q", resp->requestId, expectedId);
  }
  broker::Outcome out{
      .exitCode = resp->exitCode, .output = std::move(resp->output), .extra = std::move(resp->extra)};
  if (!resp->error.empty()) {
    out.output = std::string(text::TrimSpace(out.output + "\n" + resp->error));
    if (out.exitCode == 0) out.exitCode = 1;
  }
  return out;
}

Result<proc::Output> realExec(const rt::ContextPtr& ctx, const std::string& program,
                              const std::vector<std::string>& args) {
  if (ctx->Done()) return Errorf("elevate: %s was not started: %w", program, ctx->Err().error());
  proc::Spec spec;
  spec.program = program;
  spec.argv.push_back(program);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.inheritEnv = true;
  auto res = proc::Run(ctx, std::move(spec), {});
  if (!res) {
    if (ctx->Done()) return Errorf("elevate: %s was not started: %w", program, ctx->Err().error());
    return res.error();
  }
  proc::Output out{.stdOut = std::move(res->stdOut),
                   .stdErr = std::move(res->stdErr),
                   .exitCode = res->state.ExitCode(),
                   .status = res->state.String()};
  // An exit beats a context that ended meanwhile: the answer is complete.
  if (res->state.exited) return out;
  if (res->interrupted) return Errorf("%w (%s: %v)", ErrKilled, program, *res->interrupted);
  return out;
}

Status rootOwnedOrBundle(const std::string& path) {
  fs::FileInfo info = HV_TRY(fs::Stat(path));
  if ((info.Perm() & 022) != 0) return Errorf("%s is writable by group or others", path);
  if (path.starts_with("/Applications/")) return Ok();
  return Errorf("move Havelo into /Applications to use elevation (it is at %s)", path);
}

}  // namespace hv::agentd::elevate
