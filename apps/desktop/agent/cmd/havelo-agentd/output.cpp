// The output and option conventions every command follows.
#include "apps/desktop/agent/cmd/havelo-agentd/app.h"

namespace hv::agentd::cmd {

void EmitJSON(const IO& io, const json::Value& value) { io.out(json::Write(value) + "\n"); }

std::optional<int> ParseOrExit(flag::FlagSet& flags, const std::vector<std::string>& args, const IO& io) {
  flags.SetOutput(io.err);
  auto parsed = flags.Parse(args);
  if (parsed) return std::nullopt;
  return Is(parsed.error(), flag::ErrHelp) ? kExitOK : kExitBadOptions;
}

}  // namespace hv::agentd::cmd
