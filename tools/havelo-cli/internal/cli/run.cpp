// `havelo run` and `havelo env`: secrets into one command's environment,
// or into shell export lines (values only on a terminal).
#include <algorithm>
#include <ostream>

#include "base/fmt/fmt.h"
#include "base/text/shell.h"
#include "tools/havelo-cli/internal/cli/commands.h"
#include "tools/havelo-cli/internal/run/run.h"
#include "tools/havelo-cli/internal/secrets/masker.h"

namespace hv::cli {
namespace {

constexpr std::string_view kRunUsage =
    "havelo run [--secrets A,ENV=B] [--secret-set S] [--mask] -- CMD [ARGS...]";

// The specs and the resolver that will fetch them. The resolver already serves to expand the named
// sets, and the caller then uses the same one to fetch the values.
struct Collected {
  secrets::Resolver resolver;
  std::vector<secrets::Spec> specs;
};

// NOLINTNEXTLINE(readability-identifier-naming)
Result<Collected> collectSpecs(const rt::ContextPtr& ctx, App& app, const std::vector<std::string>& lists,
                               const std::vector<std::string>& sets) {
  Collected c;
  // Listed references come first and set members after them, and cmdEnv prints in that order.
  // Parsing all lists first lets a typing mistake fail before any set is requested.
  for (const auto& list : lists) {
    auto specs = secrets::ParseSpecs(list);
    if (!specs) return usageError(specs.error().Message());
    c.specs.insert(c.specs.end(), specs->begin(), specs->end());
  }
  c.resolver = secrets::Resolver{secrets::ClientVault(app.Client), app.ID.OrgID, app.IO.GCP};
  for (const auto& set : sets) {
    auto members = c.resolver.ExpandSet(ctx, set);
    if (!members) return vaultEnvErr(members.error());
    c.specs.insert(c.specs.end(), members->begin(), members->end());
  }
  // Validation sees the full list, set members included, so two secrets aimed at one variable are
  // reported before Dedupe drops repeats.
  if (auto st = secrets::Validate(c.specs); !st) return usageError(st.error().Message());
  c.specs = secrets::Dedupe(c.specs);
  // The Secret Manager client is made only when a reference needs it.
  bool external =
      std::any_of(c.specs.begin(), c.specs.end(), [](const secrets::Spec& s) { return s.IsExternal(); });
  // A client supplied through the IO is kept.
  if (external && !c.resolver.External) {
    c.resolver.External = secrets::NewGCP(secrets::kSecretManagerEndpoint, app.IO.Env);
  }
  return c;
}

// Both lists grow with each use of their flag. The parser's own output is discarded because its
// error is returned and printed once by Main.
void DefineSecretFlags(flag::FlagSet& fs, std::vector<std::string>& lists, std::vector<std::string>& sets) {
  fs.SetOutput(flag::Discard);
  fs.StringListVar(&lists, "secrets", "secret references A,ENV=B (repeatable)");
  fs.StringListVar(&sets, "secret-set", "a named set of secrets (repeatable)");
}

}  // namespace

// For the value it's, sh gives 'it'\''s' and PowerShell gives 'it''s'. Any format other than
// "powershell" is written as sh, so cmdEnv checks the format first. The name is written unquoted.
std::string exportLine(std::string_view format, std::string_view name, std::string_view value) {
  if (format != "powershell") return Sprintf("export %s=%s", name, text::ShellQuote(value));
  // PowerShell writes a single quote inside single quotes twice.
  std::string quoted;
  for (char c : value) quoted += c == '\'' ? std::string("''") : std::string(1, c);
  return Sprintf("$env:%s = '%s'", name, quoted);
}

Result<int> cmdRun(const rt::ContextPtr& ctx, App& app, const std::vector<std::string>& args) {
  std::vector<std::string> lists, sets;
  bool mask = false;
  flag::FlagSet fs("run");
  DefineSecretFlags(fs, lists, sets);
  fs.StringListVar(&lists, "s", "the same as --secrets");
  fs.BoolVar(&mask, "mask", false, "mask the secrets in the command's output");
  // Plain Parse, not parseInterspersed: it stops at the command, so in "run sh -c x" the -c
  // belongs to sh.
  if (auto st = fs.Parse(args); !st) return usageError(st.error().Message());
  std::vector<std::string> argv = fs.Args();
  // Parse has already used up one "--"; this drops a second, so "run -- -- sh" runs sh and "run --
  // --" has no command.
  if (!argv.empty() && argv.front() == "--") argv.erase(argv.begin());
  if (argv.empty()) return usageError(std::string(kRunUsage));

  HV_TRY(app.requireAuth(ctx));
  Collected c = HV_TRY(collectSpecs(ctx, app, lists, sets));
  secrets::Resolved resolved;
  // With no references nothing is fetched and the command still runs, though signing in was
  // required above.
  if (!c.specs.empty()) {
    auto r = c.resolver.Resolve(ctx, c.specs, secrets::kPurposeRun, argv);
    if (!r) return vaultEnvErr(r.error());
    resolved = std::move(*r);
    if (mask) {
      for (const auto& [name, value] : resolved.Env) {
        // Masking passes over values this short, so the person is warned before the command
        // starts.
        if (value.size() < secrets::kMinForm) {
          *app.IO.Stderr << Sprintf(
              "havelo: warning: %s is shorter than %d characters and is not masked in output\n", name,
              secrets::kMinForm);
        }
      }
    }
  }

  IO& io = app.IO;
  // Text still buffered here would otherwise appear after output the child writes straight to the
  // descriptors.
  io.Stdout->flush();
  io.Stderr->flush();
  // The client's own descriptors pass to the child as they are unless its
  // output is masked; other streams are reached through pipes. One stream
  // for both outputs is one writer, so they share a pipe and a masker.
  std::unique_ptr<secrets::Writer> out, err;
  auto writerFor = [](std::ostream* s, int fd) -> std::unique_ptr<secrets::Writer> {
    if (fd >= 0) return std::make_unique<run::FileWriter>(fd);
    return std::make_unique<run::StreamWriter>(*s);
  };
  out = writerFor(io.Stdout, io.StdoutFd);
  // Borrowed pointer: out and err own the writers and must outlive run::Run.
  secrets::Writer* errWriter = out.get();
  if (io.Stderr != io.Stdout || io.StderrFd != io.StdoutFd) {
    err = writerFor(io.Stderr, io.StderrFd);
    errWriter = err.get();
  }
  run::RunOptions o;
  o.Argv = argv;
  o.Env = resolved.Env;
  o.Mask = mask;
  // A real descriptor is preferred; the stream is used only when there is none.
  o.Stdin = io.StdinFd >= 0 ? run::Input{io.StdinFd, nullptr} : run::Input{-1, io.Stdin};
  o.Stdout = out.get();
  o.Stderr = errWriter;
  o.KeepFds = io.StartFds;
  run::Outcome ran = run::Run(ctx, o);
  // The failure is printed here and the status returned as a normal result, so Main adds no second
  // message. A program that is not found ends this way with 127.
  if (ran.error) *io.Stderr << "havelo: " << ran.error->Message() << "\n";
  return ran.status;
}

Result<int> cmdEnv(const rt::ContextPtr& ctx, App& app, const std::vector<std::string>& args) {
  std::vector<std::string> lists, sets;
  bool reveal = false;
  std::string format = "sh";
  flag::FlagSet fs("env");
  DefineSecretFlags(fs, lists, sets);
  fs.BoolVar(&reveal, "reveal", false, "print the values (on a terminal only)");
  fs.StringVar(&format, "format", "sh", "sh or powershell");
  HV_TRY(parseInterspersed(fs, args));
  if (format != "sh" && format != "powershell") return usageError("--format sh | powershell");
  HV_TRY(app.requireAuth(ctx));
  Collected c = HV_TRY(collectSpecs(ctx, app, lists, sets));
  if (c.specs.empty()) return usageError("havelo env --secrets A,B | --secret-set S [--reveal]");

  std::ostream& out = *app.IO.Stdout;
  // The hidden form never calls Resolve, so no value leaves the vault for it.
  if (!reveal) {
    for (const auto& s : c.specs) out << exportLine(format, s.Env, secrets::kMask) << "\n";
    out.flush();
    *app.IO.Stderr
        << "havelo: values hidden; --reveal prints them on a terminal (prefer havelo run, which never puts "
           "them in your shell)\n";
    return 0;
  }
  // A missing StdoutTTY callback counts as no terminal. The check stands before Resolve, so a
  // refused call fetches no values.
  if (!app.IO.StdoutTTY || !app.IO.StdoutTTY()) {
    return usageError(
        "refusing to print secret values into a pipe, a file or $(...) (stdout is not a terminal); use "
        "havelo run -- "
        "CMD");
  }
  auto resolved = c.resolver.Resolve(ctx, c.specs, secrets::kPurposeEnv, {});
  if (!resolved) return vaultEnvErr(resolved.error());
  // at() relies on Resolve having filled in every spec's variable.
  for (const auto& s : c.specs) out << exportLine(format, s.Env, resolved->Env.at(s.Env)) << "\n";
  return 0;
}

}  // namespace hv::cli
