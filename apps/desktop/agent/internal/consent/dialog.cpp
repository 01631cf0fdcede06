/*
 * Asks the person at the computer to allow or refuse an operation by running a system dialog
 * program and reading its exit code or output. Mac::Confirm passes a generated script to
 * osascript; Linux::Confirm requires a display variable, picks zenity or kdialog and starts it
 * through env with a reduced environment. Both paths end in Exec, which turns to realExec when no
 * runner was injected. An answer allows only when the program reported a recognised approval; a
 * failure to run it comes back as an error.
 */
#include <chrono>

#include "apps/desktop/agent/internal/consent/consent.h"
#include "apps/desktop/agent/internal/elevate/elevate.h"
#include "base/fmt/fmt.h"
#include "base/fs/fs.h"
#include "base/text/text.h"

namespace hv::agentd::consent {
namespace {

using elevate::AppleScriptString;

constexpr int kDefaultSeconds = 120;
constexpr int kZenityTimedOut = 5;
constexpr const char* kEnv = "/usr/bin/env";

// The only dialog programs, at their only locations.
constexpr std::pair<std::string_view, const char*> kTools[] = {
    {"zenity", "/usr/bin/zenity"},
    {"kdialog", "/usr/bin/kdialog"},
};

// Passed to the dialog program in this order when set.
constexpr const char* kDisplayVars[] = {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY",
                                        "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"};

class RealExec final : public proc::Runner {
 public:
  Result<proc::Output> Run(const rt::ContextPtr& ctx, const proc::Command& cmd) override {
    return realExec(ctx, cmd.program, cmd.args);
  }
};

Result<proc::Output> Exec(const std::shared_ptr<proc::Runner>& exec, const rt::ContextPtr& ctx,
                          proc::Command cmd) {
  if (exec) return exec->Run(ctx, cmd);
  return RealExec().Run(ctx, cmd);
}

// The dialog's own limit in whole seconds.
int Seconds(const broker::Ask& ask) {
  // The cast cuts toward zero: 90 s gives 90 and 1.5 s gives 1, but 0.9 s becomes 0 and so takes
  // the default of 120, as a zero or negative time-out does.
  auto n = std::chrono::duration_cast<std::chrono::seconds>(ask.timeout).count();
  return n > 0 ? static_cast<int>(n) : kDefaultSeconds;
}

// A missing variable reads as empty, so the callers treat unset and empty alike.
std::string SessionValue(const SessionVars& vars, const char* name) {
  auto it = vars.find(name);
  return it == vars.end() ? "" : it->second;
}

// `args` must already hold the env prefix ending in the zenity path, because the options are
// appended behind it.
Result<broker::Answer> Zenity(const Linux& l, const rt::ContextPtr& ctx, std::vector<std::string> args,
                              const broker::Ask& ask) {
  args.insert(args.end(),
              {"--question", std::string("--title=") + kTitle, "--text=" + zenityText(ASCIIBody(ask)),
               std::string("--ok-label=") + kAllowOnce, std::string("--cancel-label=") + kDeny,
               "--default-cancel", "--width=520", Sprintf("--timeout=%d", Seconds(ask))});
  // The request's allowRemember gates both this button and the reading of its label below, so a
  // remembered answer cannot come from a question that did not offer it.
  if (ask.allowRemember) args.push_back(std::string("--extra-button=") + kAlwaysAllow);
  auto out = Exec(l.exec, ctx, {.program = kEnv, .args = std::move(args)});
  if (!out) return Errorf("consent: zenity: %w", out.error());
  if (out->exitCode == 0) return broker::Answer{.allow = true};
  // The extra button ends zenity with status 1 and its label on stdout.
  if (out->exitCode == 1 && ask.allowRemember && text::TrimSpace(out->stdOut) == kAlwaysAllow) {
    return broker::Answer{.allow = true, .remember = true};
  }
  // Reported as an error so that the caller can tell an unanswered question from a refusal. The
  // remaining codes, such as 1 without the extra button's label, refuse.
  if (out->exitCode == kZenityTimedOut) return Error(rt::DeadlineExceeded);
  return broker::Answer{};
}

// Exit code 0 is the yes button and any other code refuses. The answer never carries `remember`,
// even when the request permits it.
Result<broker::Answer> KDialog(const Linux& l, const rt::ContextPtr& ctx, std::vector<std::string> args,
                               const broker::Ask& ask) {
  // kdialog has no time-out and no third button: the context's end kills it.
  args.insert(args.end(), {"--title", kTitle, "--warningyesno", qtRichText(Body(ask)), "--yes-label",
                           kAllowOnce, "--no-label", kDeny});
  auto out = Exec(l.exec, ctx, {.program = kEnv, .args = std::move(args)});
  if (!out) return Errorf("consent: kdialog: %w", out.error());
  if (out->exitCode == 0) return broker::Answer{.allow = true};
  return broker::Answer{};
}

}  // namespace

Mac NewMac() { return Mac{}; }

Linux NewLinux(std::function<SessionVars()> sessionEnv) {
  Linux l;
  l.sessionEnv = std::move(sessionEnv);
  return l;
}

// The result is AppleScript source, so the variable texts go through AppleScriptString before they
// are inserted. Deny is both the default and the cancel button: Return and Escape both refuse.
std::string Mac::Script(const broker::Ask& ask) {
  std::string buttons = AppleScriptString(kDeny) + ", " + AppleScriptString(kAllowOnce);
  if (ask.allowRemember) buttons += ", " + AppleScriptString(kAlwaysAllow);
  return Sprintf(
      "display dialog %s with title %s buttons {%s} default button %s cancel button %s "
      "with icon caution giving up after %d",
      AppleScriptString(Body(ask)), AppleScriptString(kTitle), buttons, AppleScriptString(kDeny),
      AppleScriptString(kDeny), Seconds(ask));
}

Result<broker::Answer> Mac::Confirm(const rt::ContextPtr& ctx, const broker::Ask& ask) {
  auto out = Exec(exec, ctx, {.program = kOsascript, .args = {"-e", Script(ask)}});
  if (!out) return Errorf("consent: osascript: %w", out.error());
  // Pressing the cancel button makes osascript exit with an error, so a refusal arrives here. A
  // script that fails for another reason lands here too and likewise allows nothing.
  if (out->exitCode != 0) return broker::Answer{};
  const std::string& said = out->stdOut;
  // A dialog that gave up still exits with 0, so the time-out has to be read from the output.
  if (said.find("gave up:true") != std::string::npos) return Error(rt::DeadlineExceeded);
  if (ask.allowRemember && said.find(std::string("button returned:") + kAlwaysAllow) != std::string::npos) {
    return broker::Answer{.allow = true, .remember = true};
  }
  if (said.find(std::string("button returned:") + kAllowOnce) != std::string::npos) {
    return broker::Answer{.allow = true};
  }
  return broker::Answer{};
}

Result<broker::Answer> Linux::Confirm(const rt::ContextPtr& ctx, const broker::Ask& ask) {
  SessionVars vars = sessionEnv ? sessionEnv() : SessionVars{};
  // One of the two display variables is enough. The check comes before the tool lookup, so a host
  // without a session gets this error whether or not a dialog program exists.
  if (SessionValue(vars, "DISPLAY").empty() && SessionValue(vars, "WAYLAND_DISPLAY").empty()) {
    return hv::New("consent: no graphical session to show the question in");
  }
  // The dialog sees only these variables.
  std::vector<std::string> args = {"-i"};
  // Builds a command such as `env -i DISPLAY=:0 /usr/bin/zenity ...`. The assignments must precede
  // the program's path, since env takes the first argument without an equals sign as the command.
  for (const char* name : kDisplayVars) {
    std::string value = SessionValue(vars, name);
    if (!value.empty()) args.push_back(std::string(name) + "=" + value);
  }
  auto find = [this](std::string_view name) { return lookPath ? lookPath(name) : SystemTool(name); };
  // A failed zenity lookup is not reported but moves on to kdialog. With no lookPath set, that
  // includes a zenity that exists but does not pass toolOwned.
  if (auto zenity = find("zenity")) {
    args.push_back(*zenity);
    return Zenity(*this, ctx, std::move(args), ask);
  }
  auto kdialog = find("kdialog");
  if (!kdialog) return hv::New("consent: no dialog program (zenity or kdialog) is installed");
  args.push_back(*kdialog);
  return KDialog(*this, ctx, std::move(args), ask);
}

// Matches the name exactly against kTools and never searches PATH; a listed tool is returned only
// after toolOwned accepts its file.
Result<std::string> SystemTool(std::string_view name) {
  for (const auto& [tool, path] : kTools) {
    if (tool != name) continue;
    if (Status st = toolOwned(path); !st) return Errorf("consent: %s: %w", name, st.error());
    return std::string(path);
  }
  return Errorf("consent: %q is not an allowed dialog program", name);
}

Status toolOwned(const std::string& path) {
  fs::FileInfo info = HV_TRY(fs::Stat(path));
  if (!info.IsRegular()) return Errorf("%s is not a regular file", path);
  // Mode 0755 passes because 0755 & 022 is 0; mode 0775 leaves 020 and is refused.
  if ((info.Perm() & 022) != 0) return Errorf("%s is writable by group or others", path);
  if (info.uid != 0) return Errorf("%s is not owned by root", path);
  return Ok();
}

// A non-zero exit is a normal result here, because the dialogs answer through it; only a failure
// of proc::Run itself becomes an error.
Result<proc::Output> realExec(const rt::ContextPtr& ctx, const std::string& program,
                              const std::vector<std::string>& args) {
  proc::Spec spec;
  spec.program = program;
  spec.argv.push_back(program);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  // The child starts with the agent's environment. On Linux the `-i` given to env drops it again
  // before the dialog program starts.
  spec.inheritEnv = true;
  proc::RunLimits limits;
  limits.grace = std::chrono::nanoseconds(0);  // killed, not asked to stop
  auto res = HV_TRY(proc::Run(ctx, std::move(spec), {}, limits));
  return proc::Output{.stdOut = std::move(res.stdOut),
                      .stdErr = std::move(res.stdErr),
                      .exitCode = res.state.ExitCode(),
                      .status = res.state.String()};
}

}  // namespace hv::agentd::consent
