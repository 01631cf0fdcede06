// The table of command words. help, login, logout and version run before
// any identity is resolved; the others receive the App.
#include <ostream>

#include "config/settings.h"
#include "tools/havelo-cli/internal/cli/commands.h"

namespace hv::cli {
namespace {

using cmdline::Args;

// Shared by the secrets and secret rows, which are two spellings of one command with the same
// handler.
constexpr std::string_view kSecretsUsage = "havelo secrets list | sets | get NAME [--reveal] | set NAME | rm NAME";

}  // namespace

// The last field of a row must agree with its handler: the rows marked true dereference in.app,
// which is null for a word that needs no identity, so changing such a row to false would crash it.
// Every row takes Args::Rest, so a handler receives its words unparsed and either reads its own
// options from them or, like help and version, ignores them.
const std::vector<Command>& Commands() {
  static const std::vector<Command> kCommands = {
      {{"help", "havelo help", "", Args::Rest,
        [](Invocation& in) -> Result<int> {
          *in.io.Stdout << HelpText();
          return 0;
        }},
       false},
      {{"version", "havelo version", "", Args::Rest,
        [](Invocation& in) -> Result<int> {
          *in.io.Stdout << "havelo " << settings::kVersion << "\n";
          // The returned number is the exit status. This line supplies its own line break, whereas
          // the help text already ends with one.
          return 0;
        }},
       false},
      {{"login", "havelo login [--api-key-file FILE]", "--api-key-file FILE", Args::Rest,
        [](Invocation& in) { return cmdLogin(in.ctx, in.io, in.args); }},
       false},
      {{"logout", "havelo logout", "", Args::Rest, [](Invocation& in) { return CmdLogout(in.io); }}, false},
      {{"whoami", "havelo whoami", "", Args::Rest, [](Invocation& in) { return cmdWhoami(in.ctx, *in.app); }},
       true},
      {{"data", "havelo data status | describe DB | query DB SQL | rows DB TABLE | insert DB TABLE",
        "--param JSON (repeated), --limit N", Args::Rest,
        [](Invocation& in) { return cmdData(in.ctx, *in.app, in.args); }},
       true},
      {{"secrets", kSecretsUsage, "--reveal, --kind K, --description D, --yes", Args::Rest,
        [](Invocation& in) { return cmdSecrets(in.ctx, *in.app, in.args); }},
       true},
      {{"secret", kSecretsUsage, "--reveal, --kind K, --description D, --yes", Args::Rest,
        [](Invocation& in) { return cmdSecrets(in.ctx, *in.app, in.args); }},
       true},
      {{"run", "havelo run [--secrets A,ENV=B] [--secret-set S] [--mask] -- CMD [ARGS...]",
        "--secrets/-s LIST (repeated), --secret-set S (repeated), --mask", Args::Rest,
        [](Invocation& in) { return cmdRun(in.ctx, *in.app, in.args); }},
       true},
      {{"env", "havelo env --secrets A,B | --secret-set S [--reveal]",
        "--secrets LIST (repeated), --secret-set S (repeated), --reveal, --format sh|powershell", Args::Rest,
        [](Invocation& in) { return cmdEnv(in.ctx, *in.app, in.args); }},
       true},
  };
  // The table is built on the first call and lives until the process ends, so callers may keep
  // references to its rows.
  return kCommands;
}

}  // namespace hv::cli
