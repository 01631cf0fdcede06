// The text of `havelo --help`.
#include "tools/havelo-cli/internal/cli/cli.h"

namespace hv::cli {

// dispatch prints this for -h or --help and returns 0 before any identity is looked up. The view
// points at a string literal, so it stays valid for the whole run. Nothing builds the text from
// the flag sets or the command table: a change to GlobalFlags::Define or to a command's options
// has to be carried over here by hand.
std::string_view HelpText() {
  // Adjacent literals join with nothing between them, so every printed line needs its own "\n".
  // The entry for havelo env spans two literals: the first ends in "on a " with its trailing
  // space, and only the second ends the line.
  return "havelo: your Havelo organization from the terminal.\n"
         "\n"
         "  havelo                       open the chat (Vantor and your other personas); -c resumes the last thread\n"
         "  havelo -p \"prompt\"           ask once and print the reply (stdin, when piped, is appended)\n"
         "  echo \"prompt\" | havelo       the same, from a pipe\n"
         "\n"
         "  havelo login                 sign in with a code in the browser (or --api-key-file FILE)\n"
         "  havelo logout | whoami\n"
         "\n"
         "  havelo secrets list | sets   the vault secrets this identity may use (names only)\n"
         "  havelo secrets get NAME [--reveal]          --reveal prints the value, on a terminal only\n"
         "  havelo secrets set NAME [--kind K] [--description D]   the value is read from stdin or a hidden prompt\n"
         "  havelo secrets rm NAME [--yes]\n"
         "  havelo run [--secrets A,ENV=B] [--secret-set S] [--mask] -- CMD [ARGS...]\n"
         "                               run CMD with those secrets in ITS environment only\n"
         "  havelo env [--secrets ...] [--secret-set S] [--reveal]  export lines (values only with --reveal, on a "
         "terminal)\n"
         "\n"
         "  havelo data status | describe DB | query DB SQL [--param JSON]... [--limit N]\n"
         "  havelo data rows DB TABLE [--limit N] | insert DB TABLE  (a JSON array of rows on stdin)\n"
         "\n"
         "Flags for the chat: --persona HANDLE, -c/--continue, --json (with -p), --timeout 10m.\n"
         "Identity: inside a Vantor instance the box identity is used automatically; elsewhere havelo login, or\n"
         "HAVELO_API_KEY_FILE / HAVELO_API_KEY. Server: HAVELO_URL. Org: HAVELO_ORG_ID (or --org).\n"
         "Never pass a key or a secret value as an argument: argv is visible to every process on the machine.\n";
}

}  // namespace hv::cli
