// The table of command words. help, login, logout and version run before
// any identity is resolved; the others receive the App.
#include <ostream>

#include "config/settings.h"
#include "tools/havelo-cli/internal/cli/commands.h"

namespace hv::cli {
namespace {

constexpr std::string_view kSecretsUsage = "havelo secrets list | sets | get NAME [--reveal] | set NAME | rm NAME";

}  // namespace

const std::vector<Command>& Commands() {
  static const std::vector<Command> kCommands = {
      {"help", "havelo help", "", false,
       [](Invocation& in) -> Result<int> {
         *in.io.Stdout << HelpText();
         return 0;
       }},
      {"version", "havelo version", "", false,
       [](Invocation& in) -> Result<int> {
         *in.io.Stdout << "havelo " << settings::kVersion << "\n";
         return 0;
       }},
      {"login", "havelo login [--api-key-file FILE]", "--api-key-file FILE", false,
       [](Invocation& in) { return cmdLogin(in.ctx, in.io, in.args); }},
      {"logout", "havelo logout", "", false, [](Invocation& in) { return CmdLogout(in.io); }},
      {"whoami", "havelo whoami", "", true, [](Invocation& in) { return cmdWhoami(in.ctx, *in.app); }},
      {"data", "havelo data status | describe DB | query DB SQL | rows DB TABLE | insert DB TABLE",
       "--param JSON (repeated), --limit N", true, [](Invocation& in) { return cmdData(in.ctx, *in.app, in.args); }},
      {"secrets", kSecretsUsage, "--reveal, --kind K, --description D, --yes", true,
       [](Invocation& in) { return cmdSecrets(in.ctx, *in.app, in.args); }},
      {"secret", kSecretsUsage, "--reveal, --kind K, --description D, --yes", true,
       [](Invocation& in) { return cmdSecrets(in.ctx, *in.app, in.args); }},
      {"run", "havelo run [--secrets A,ENV=B] [--secret-set S] [--mask] -- CMD [ARGS...]",
       "--secrets/-s LIST (repeated), --secret-set S (repeated), --mask", true,
       [](Invocation& in) { return cmdRun(in.ctx, *in.app, in.args); }},
      {"env", "havelo env --secrets A,B | --secret-set S [--reveal]",
       "--secrets LIST (repeated), --secret-set S (repeated), --reveal, --format sh|powershell", true,
       [](Invocation& in) { return cmdEnv(in.ctx, *in.app, in.args); }},
  };
  return kCommands;
}

}  // namespace hv::cli
