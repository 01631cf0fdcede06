// The `havelo` command line: the process record every command receives,
// the per-run App, the global flags, the table of command words, and how
// failures print and map to exit statuses.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cmdline/cmdline.h"
#include "base/error/error.h"
#include "base/flag/flag.h"
#include "base/rt/context.h"
#include "tools/havelo-cli/internal/api/api.h"
#include "tools/havelo-cli/internal/chat/handlers.h"
#include "tools/havelo-cli/internal/identity/identity.h"
#include "tools/havelo-cli/internal/secrets/secrets.h"

namespace hv::cli {

struct App;

// The process's streams and environment, handed to every command.
struct IO {
  std::istream* Stdin = nullptr;  // NOLINT(readability-identifier-naming)
  // Results go to Stdout; prompts, progress and errors to Stderr.
  std::ostream* Stdout = nullptr;  // NOLINT(readability-identifier-naming)
  std::ostream* Stderr = nullptr;  // NOLINT(readability-identifier-naming)
  // The descriptors behind Stdin, Stdout and Stderr when they are the
  // process's own (-1 otherwise): a child of `havelo run` receives them as
  // they are.
  int StdinFd = -1;   // NOLINT(readability-identifier-naming)
  int StdoutFd = -1;  // NOLINT(readability-identifier-naming)
  int StderrFd = -1;  // NOLINT(readability-identifier-naming)
  // The descriptors above those three that the process was started with
  // (a shell's `3>file` or `<(...)`, meant for the command): a child of
  // `havelo run` receives them at the same numbers, and nothing the client
  // opened itself.
  std::vector<int> StartFds;  // NOLINT(readability-identifier-naming)
  // A variable's value, "" when unset; absent: the process environment.
  identity::Env Env;                // NOLINT(readability-identifier-naming)
  std::function<bool()> StdinTTY;   // NOLINT(readability-identifier-naming)
  std::function<bool()> StdoutTTY;  // NOLINT(readability-identifier-naming)
  // A line typed without echo, after the prompt on Stderr.
  // NOLINTNEXTLINE(readability-identifier-naming)
  std::function<Result<std::string>(std::string_view prompt)> ReadSecret;
  // The full-screen chat; absent where there is no terminal screen.
  std::function<Status(const rt::ContextPtr&, App&)> RunTUI;  // NOLINT(readability-identifier-naming)
  // The reader of gcp: references; absent: Google Cloud Secret Manager.
  std::shared_ptr<const secrets::External> GCP;  // NOLINT(readability-identifier-naming)
  // The pause between polls; absent: an ordinary sleep, which does not end
  // early when the command is interrupted.
  std::function<void(std::chrono::nanoseconds)> Sleep;  // NOLINT(readability-identifier-naming)
};

// The error of a wrong command line: printed as its message, exit 2.
struct UsageErrorTag {};
Error usageError(std::string msg);  // NOLINT(readability-identifier-naming)
bool IsUsageError(const Error& err);

// Who the credential is; the persona fields only for a persona key.
struct SelfInfo {
  std::string UserID;       // NOLINT(readability-identifier-naming)
  std::string UserName;     // NOLINT(readability-identifier-naming)
  std::string Email;        // NOLINT(readability-identifier-naming)
  std::string PersonaID;    // NOLINT(readability-identifier-naming)
  std::string PersonaName;  // NOLINT(readability-identifier-naming)
};

// The chat engine and its slash-command handlers, and why they are not
// ready: no engine when there is no signed-in identity; the engine with an
// error when Init failed or the credential is a persona's key
// (chat::ErrPersonaIdentity).
struct EngineSetup {
  std::shared_ptr<chat::Engine> engine;
  chat::Handlers handlers;
  Status err = Ok();
};

// What every command of one run receives.
struct App {
  cli::IO IO;                                                   // NOLINT(readability-identifier-naming)
  identity::Identity ID;                                        // NOLINT(readability-identifier-naming)
  api::Client Client;                                           // NOLINT(readability-identifier-naming)
  std::string Persona;                                          // NOLINT(readability-identifier-naming)
  bool Resume = false;                                          // NOLINT(readability-identifier-naming)
  bool JSON = false;                                            // NOLINT(readability-identifier-naming)
  std::chrono::nanoseconds Timeout = std::chrono::minutes(10);  // NOLINT(readability-identifier-naming)
  std::chrono::nanoseconds Quiet = std::chrono::seconds(3);     // NOLINT(readability-identifier-naming)
  // Filled by self on first need.
  std::optional<SelfInfo> selfInfo;

  // The service's not-signed-in error without a token; with a token and
  // no org, the one org the credential reaches (a usage error otherwise).
  Status requireAuth(const rt::ContextPtr& ctx);     // NOLINT(readability-identifier-naming)
  Result<SelfInfo> self(const rt::ContextPtr& ctx);  // NOLINT(readability-identifier-naming)
  // The engine on a client of its own with this App's credential. The
  // handlers' Whoami reads the App at every call, so it follows a later
  // sign-in (and so the App must outlive the handlers).
  EngineSetup NewEngine(const rt::ContextPtr& ctx);
};

// The App for this environment; without any credential it is still made,
// tokenless, so that requireAuth refuses later. A key file that is a pipe
// or a terminal is waited for until ctx ends (Ctrl-C).
Result<App> newApp(const cli::IO& io,  // NOLINT(readability-identifier-naming)
                   const rt::ContextPtr& ctx = nullptr);

// One command word. Commands before identity get no App.
struct Invocation {
  const rt::ContextPtr& ctx;
  cli::IO& io;
  App* app;  // nullptr for a word that needs no identity
  std::vector<std::string> args;  // the words after the command word
};
// A row of the word table (usage and flags for reference), and whether
// identity is resolved before the word runs: false for help, login,
// logout, version.
struct Command : cmdline::Word<std::function<Result<int>(Invocation&)>> {
  bool needsIdentity = true;
};
// Every built word, in the order the dispatcher looks them up.
const std::vector<Command>& Commands();

// The program: parses, runs one command and prints its failure. Answers
// the exit status.
int Main(const std::vector<std::string>& args, cli::IO io);

// Refuses a secret given as an option on the command line.
Status refuseSecretFlags(const std::vector<std::string>& args);  // NOLINT(readability-identifier-naming)

// Options anywhere among the positional words; "--" ends them. Answers the
// positional words.
// NOLINTNEXTLINE(readability-identifier-naming)
Result<std::vector<std::string>> parseInterspersed(flag::FlagSet& flags, const std::vector<std::string>& args);

// The question of the one-shot ask: the -p text and, when standard input
// is not a terminal, at most 64 KiB of it, trimmed, after a blank line.
// None when neither asks; a usage error when the question is blank.
Result<std::optional<std::string>> OneShotQuestion(cli::IO& io, const std::string& print);

// Sends the question to the current persona and prints its replies once it
// has been quiet for Quiet, declining every run it asks for; after five
// declines in a row it stops and prints what it has, saying why on standard
// error. 130 when the command is interrupted between polls.
// NOLINTNEXTLINE(readability-identifier-naming)
Result<int> oneShot(const rt::ContextPtr& ctx, App& app, const std::string& question);

// The 24 lines of `havelo --help`, each with its line break.
std::string_view HelpText();

// "%s, org %s on %s (via %s)": who, org, server and source; never the token.
std::string WhoamiLine(const identity::Identity& id, const SelfInfo* self);

// The text printed after "havelo: ", and the exit status, of a failure.
std::string describe(const Error& err);  // NOLINT(readability-identifier-naming)
int exitFor(const Error& err);           // NOLINT(readability-identifier-naming)

}  // namespace hv::cli
