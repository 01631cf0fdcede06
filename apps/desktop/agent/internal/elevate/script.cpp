#include "apps/desktop/agent/internal/broker/pin.h"
#include "apps/desktop/agent/internal/elevate/elevate.h"
#include "base/text/text.h"

namespace hv::agentd::elevate {
namespace {

const std::string kExit = "exit " + std::to_string(kShellFailure);

bool IsDigestPin(std::string_view pin) {
  if (pin.size() != 64) return false;
  for (char c : pin) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

std::string CheckStep(std::string_view pin) {
  if (broker::IsCodeSignPin(pin)) {
    return std::string("/usr/bin/codesign --verify --strict -R ") +
           ShellQuote(broker::HelperRequirementSource()) +
           " \"$d/havelo-elevate\" || { echo 'havelo: the elevation helper does not match this build' >&2; " +
           kExit + "; }";
  }
  return "s=$(/usr/bin/shasum -a 256 \"$d/havelo-elevate\") || " + kExit +
         "; if [ \"${s%% *}\" != " + ShellQuote(text::ToLower(pin)) +
         " ]; then echo 'havelo: the elevation helper does not match this build' >&2; " + kExit + "; fi";
}

}  // namespace

std::string AppleScriptString(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

Result<std::string> PinnedShell(std::string_view parent, std::string_view helper, std::string_view pin,
                                std::string_view request) {
  if (!IsDigestPin(pin) && !broker::IsCodeSignPin(pin)) return hv::New("elevate: invalid helper pin");
  if (!parent.starts_with('/') || !helper.starts_with('/')) {
    return hv::New("elevate: helper and temporary folder must be absolute paths");
  }
  const std::string steps[] = {
      "umask 077",
      "d=$(/usr/bin/mktemp -d " + ShellQuote(std::string(parent) + "/havelo-elevate.XXXXXXXX") + ") || " +
          kExit,
      "trap '/bin/rm -rf \"$d\"' EXIT",
      "/bin/cp " + ShellQuote(helper) + " \"$d/havelo-elevate\" || " + kExit,
      CheckStep(pin),
      "/bin/chmod 0700 \"$d/havelo-elevate\" || " + kExit,
      "\"$d/havelo-elevate\" --request " + ShellQuote(request),
  };
  std::string shell;
  for (const std::string& s : steps) {
    if (!shell.empty()) shell += "; ";
    shell += s;
  }
  return shell;
}

std::string AppleScript::ScriptPinned(std::string_view shell, std::string_view prompt) {
  return "do shell script " + AppleScriptString(shell) + " with prompt " + AppleScriptString(prompt) +
         " with administrator privileges";
}

std::string AppleScript::Script(std::string_view request, std::string_view prompt) const {
  return "do shell script (quoted form of " + AppleScriptString(helper) +
         ") & \" --request \" & (quoted form of " + AppleScriptString(request) + ") with prompt " +
         AppleScriptString(prompt) + " with administrator privileges";
}

std::string prompt(const broker::HelperRequest& req) {
  auto m = broker::LoadManifest();
  if (m) {
    if (const broker::OpSpec* op = m->Op(req.op)) return "Havelo: " + op->Summary(req.args);
  }
  return "Havelo needs administrator rights to run an operation an agent asked for, which you allowed.";
}

}  // namespace hv::agentd::elevate
