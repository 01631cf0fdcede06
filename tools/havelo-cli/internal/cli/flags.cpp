// What the command line refuses before parsing, and option parsing that
// lets options stand among the positional words.
#include <array>

#include "base/fmt/fmt.h"
#include "tools/havelo-cli/internal/cli/cli.h"

namespace hv::cli {
namespace {

constexpr std::array<std::string_view, 6> kSecretFlags = {"key",      "token",        "value", "api-key",
                                                          "password", "secret-value"};

// Whether arg names a flag of the set that takes its value from the next
// argument ("-limit" but not "-limit=5" or a Boolean).
bool TakesNextValue(const flag::FlagSet& flags, std::string_view arg) {
  if (!arg.starts_with('-') || arg.find('=') != std::string_view::npos) return false;
  arg.remove_prefix(arg.starts_with("--") ? 2 : 1);
  const flag::Flag* f = flags.Lookup(arg);
  return f != nullptr && !f->value->IsBool();
}

}  // namespace

Status refuseSecretFlags(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (arg == "--") break;
    if (!arg.starts_with('-')) continue;
    std::string_view name = std::string_view(arg).substr(0, arg.find('='));
    while (name.starts_with('-')) name.remove_prefix(1);
    for (auto secret : kSecretFlags) {
      if (name == secret) {
        return usageError(Sprintf("refusing --%s: argv is visible to other processes and lands in shell history; "
                                  "use a file, stdin or the environment",
                                  name));
      }
    }
  }
  return Ok();
}

Result<std::vector<std::string>> parseInterspersed(flag::FlagSet& flags, const std::vector<std::string>& args) {
  std::vector<std::string> positional;
  std::vector<std::string> rest = args;
  for (;;) {
    if (auto st = flags.Parse(rest); !st) return usageError(st.error().Message());
    const std::vector<std::string>& left = flags.Args();
    size_t used = rest.size() - left.size();
    // A "--" that ended the options, not one given as a flag's value.
    bool endedAtDashes = used > 0 && rest[used - 1] == "--" && !(used >= 2 && TakesNextValue(flags, rest[used - 2]));
    if (left.empty()) break;
    if (endedAtDashes) {
      positional.insert(positional.end(), left.begin(), left.end());
      break;
    }
    positional.push_back(left.front());
    rest.assign(left.begin() + 1, left.end());
  }
  return positional;
}

}  // namespace hv::cli
