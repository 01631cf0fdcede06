#include <utility>

#include "apps/desktop/agent/internal/permissions/permissions.h"
#include "base/fs/path.h"
#include "base/proc/proc.h"

namespace hv::agentd::permissions {

namespace {

// A hung helper gets no time to tidy up: the caller is waiting.
constexpr std::chrono::milliseconds kKillGrace{100};

Result<RemotePermissions> Ask(const BridgeOptions& opts, const rt::ContextPtr& ctx, const std::string& word) {
  auto [callCtx, cancel] = rt::WithTimeout(ctx, opts.limit);
  proc::Spec spec;
  spec.program = opts.program;
  spec.argv = {opts.program, "--permission", word};
  spec.inheritEnv = true;
  proc::RunLimits limits;
  limits.maxStdout = opts.maxOutput;
  limits.grace = kKillGrace;
  // Past the cap the output is still read and dropped, so an oversized
  // answer ends as an oversized answer and not as a time-out.
  auto ran = proc::Run(callCtx, std::move(spec), "", limits);
  cancel();
  if (!ran) return Errorf("Havelo Remote permission probe: %w", ran.error());
  if (!ran->state.Success()) {
    return Errorf("Havelo Remote permission probe: %s", ran->state.String());
  }
  // It answered just as its time ran out: the answer came too late.
  if (ran->interrupted) return Errorf("Havelo Remote permission probe: %w", *ran->interrupted);
  if (ran->stdoutOverflow) return hv::New("oversized helper permission response");
  RemotePermissions out;
  HV_TRY(json::DecodeInto(ran->stdOut, out, json::Lenient()));
  return out;
}

}  // namespace

Bridge HelperBridge(BridgeOptions opts) {
  return [opts = std::move(opts)](const rt::ContextPtr& ctx, const std::string& word) {
    return Ask(opts, ctx, word);
  };
}

std::string RemoteHelperProgram(std::string_view selfDir) {
  return fs::Join(selfDir, "..", "..", "Library", "LoginItems", "Havelo Remote.app", "Contents", "MacOS",
                  "Havelo Remote");
}

std::optional<Bridge> RemotePermissionBridge(std::string_view selfDir,
                                             const std::optional<std::string>& bundleIdEnv) {
  if (!bundleIdEnv || *bundleIdEnv != kRemoteHelperBundleId) return std::nullopt;
  BridgeOptions opts;
  opts.program = RemoteHelperProgram(selfDir);
  return HelperBridge(std::move(opts));
}

}  // namespace hv::agentd::permissions
