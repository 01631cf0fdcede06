// `havelo secrets`: what this identity may put into commands, one entry,
// and storing, rotating or deleting org-scoped secrets. Values are taken
// from stdin or a hidden prompt and shown only on a terminal.
#include <istream>
#include <ostream>

#include "base/fmt/fmt.h"
#include "base/json/json.h"
#include "base/json/record.h"
#include "base/text/shell.h"
#include "base/text/text.h"
#include "tools/havelo-cli/internal/cli/commands.h"
#include "tools/havelo-cli/internal/secrets/masker.h"

namespace hv::cli {
namespace {

// Upper bound in bytes, 1 << 20 = 1048576, on what one run reads from piped input. readValue
// allocates a buffer of this size before it knows the real length.
constexpr size_t kMaxValue = 1 << 20;

// Calling an empty std::function throws, so an unset probe counts as "not a terminal". That is the
// stricter answer for revealing and deleting.
bool IsTTY(const std::function<bool()>& test) { return test && test(); }

// The one positional NAME after the options, else the usage error.
Result<std::string> OneName(flag::FlagSet& flags, const std::vector<std::string>& args,
                            std::string_view usage) {
  auto names = HV_TRY(parseInterspersed(flags, args));
  // No name and several names both end in the usage text, so `get a b` does not act on the first
  // name alone.
  if (names.size() != 1) return usageError(std::string(usage));
  return names.front();
}

// The parser's own output is discarded, so a bad option is reported through the returned error.
// Callers bind options to their own locals by pointer, and those locals must live until OneName
// has parsed.
flag::FlagSet Flags(std::string_view name) {
  flag::FlagSet fs{std::string(name)};
  fs.SetOutput(flag::Discard);
  return fs;
}

// secrets list --json: the view without the secrets' details.
struct ListJSON {
  api::Principal principal;
  std::vector<std::string> secrets;
  std::map<std::string, api::VaultEnvSet> sets;
  std::vector<api::VaultEnvProvider> providers;
  // The encoded key order follows this list. The list test compares the complete string, so
  // reordering the fields changes output that is checked.
  static constexpr auto JsonFields() {
    return json::Fields(json::F("principal", &ListJSON::principal), json::F("secrets", &ListJSON::secrets),
                           json::F("sets", &ListJSON::sets), json::F("providers", &ListJSON::providers));
  }
};

std::string JoinList(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) out += (out.empty() ? "" : ", ") + s;
  return out;
}

Result<int> List(const rt::ContextPtr& ctx, App& app) {
  auto view = app.Client.VaultEnv(ctx, app.ID.OrgID);
  if (!view) return vaultEnvErr(view.error());
  std::ostream& out = *app.IO.Stdout;
  if (app.JSON) {
    // Positional initialisation depends on the member order of ListJSON. The names start empty and
    // are copied one by one below, which keeps kind and description out of the JSON.
    ListJSON doc{view->Principal, {}, view->Sets, view->Providers};
    for (const auto& s : view->Secrets) doc.secrets.push_back(s.Name);
    out << json::Encode(doc) << "\n";
    return 0;
  }
  out << Sprintf("Secrets %s may use (names only):\n", view->Principal.Label);
  // An empty allow-list is still a success with exit code 0; only the text output carries this
  // hint, since the JSON branch has already returned.
  if (view->Secrets.empty()) out << "  (none yet: a vault manager adds names to the org allow-list)\n";
  for (const auto& s : view->Secrets) {
    // A missing description and an empty one are treated alike. The two separating blanks belong
    // to desc, so a line without a description ends right after the kind.
    std::string desc = s.Description && !s.Description->empty() ? "  " + *s.Description : "";
    // Names are padded to 32 columns: the 9 characters of "api-token" get 23 blanks, plus the one
    // before the kind. A longer name is not cut; it pushes the kind to the right.
    out << Sprintf("  %-32s %s%s\n", s.Name, s.Kind, desc);
  }
  for (const auto& p : view->Providers) {
    out << Sprintf("External (%s, read with this machine's credentials): %s\n", p.Kind, JoinList(p.Prefixes));
  }
  return 0;
}

Result<int> Sets(const rt::ContextPtr& ctx, App& app) {
  auto view = app.Client.VaultEnv(ctx, app.ID.OrgID);
  if (!view) return vaultEnvErr(view.error());
  for (const auto& [name, set] : view->Sets) {
    *app.IO.Stdout << Sprintf("%s: %s%s\n", name, JoinList(set.Names),
                              set.Complete ? "" : "  (not every member is readable here)");
  }
  return 0;
}

// Without --reveal the value is not requested at all: the name is looked up in the view and the
// mask is printed. With --reveal the value comes from a separate call.
Result<int> Get(const rt::ContextPtr& ctx, App& app, const std::vector<std::string>& args) {
  bool reveal = false;
  auto flags = Flags("secrets get");
  flags.BoolVar(&reveal, "reveal", false, "print the value (on a terminal only)");
  std::string name = HV_TRY(OneName(flags, args, "havelo secrets get NAME [--reveal]"));
  if (reveal) {
    // Must stay ahead of the reveal call: a refused command then causes no reveal request, which
    // the test checks through the double's record.
    if (!IsTTY(app.IO.StdoutTTY)) {
      return usageError(
          Sprintf("refusing to print a secret value into a pipe or a file (stdout is not a terminal); "
                  "use havelo run --secrets %s -- CMD",
                  quoteIfNeeded(name)));
    }
    auto values = HV_TRY(app.Client.VaultEnvReveal(ctx, app.ID.OrgID, {name}, secrets::kPurposeGet, ""));
    for (const auto& v : values) *app.IO.Stdout << v.Value << "\n";
    return 0;
  }
  auto view = app.Client.VaultEnv(ctx, app.ID.OrgID);
  if (!view) return vaultEnvErr(view.error());
  for (const auto& s : view->Secrets) {
    if (s.Name == name) {
      *app.IO.Stdout << Sprintf(
          "%s: %s (readable here; value hidden. havelo run --secrets %s -- CMD injects it; --reveal on a "
          "terminal "
          "prints it)\n",
          name, secrets::kMask, quoteIfNeeded(name));
      return 0;
    }
  }
  // An unreadable name and an unknown one get the same answer, so the message does not tell which
  // of the two it was.
  return api::MakeError(403, "vault_env_not_allowed",
                        Sprintf("%q is not readable by this identity (or does not exist)", name));
}

Result<std::string> readValue(App& app) {  // NOLINT(readability-identifier-naming)
  if (IsTTY(app.IO.StdinTTY)) {
    // A terminal without a hidden prompt is an error; falling through to the stream read below
    // would take the value from visible typing.
    if (!app.IO.ReadSecret) return hv::New("no terminal to read the value from; pipe it on stdin");
    std::string first = HV_TRY(app.IO.ReadSecret("Value (hidden): "));
    std::string again = HV_TRY(app.IO.ReadSecret("Again: "));
    // Compared before the empty check, so "" and "x" are reported as different, while two empty
    // entries fall through to the next line.
    if (first != again) return usageError("the two entries differ; nothing was stored");
    if (first.empty()) return usageError("empty value; nothing was stored");
    return first;
  }
  std::string value;
  // Without a stream the value stays empty and ends in the empty-value error below.
  if (app.IO.Stdin != nullptr) {
    value.resize(kMaxValue);
    app.IO.Stdin->read(value.data(), static_cast<std::streamsize>(value.size()));
    // A read shorter than the buffer sets eofbit and failbit, which is the normal case here. bad()
    // looks at badbit alone, so reaching the end of input is not taken for an I/O error.
    if (app.IO.Stdin->bad()) return hv::New("read standard input: input/output error");
    // Cuts the buffer to the bytes really read; otherwise a short value would carry zero bytes up
    // to the full buffer size.
    value.resize(static_cast<size_t>(app.IO.Stdin->gcount()));
  }
  // Takes off at most one line ending, "\n" first so that a "\r" before it becomes the last
  // character. "v1\r\n" becomes "v1", and "v2\n\n" keeps one newline as "v2\n".
  if (value.ends_with('\n')) value.pop_back();
  if (value.ends_with('\r')) value.pop_back();
  if (value.empty()) return usageError("empty value on stdin; nothing was stored");
  return value;
}

// The first org-scoped entry of that name, if any.
Result<std::optional<api::VaultSecret>> OrgSecret(const rt::ContextPtr& ctx, App& app,
                                                  const std::string& name) {
  auto list = HV_TRY(app.Client.VaultList(ctx, app.ID.OrgID));
  for (const auto& s : list) {
    // A team-scoped entry of the same name is passed over. `set team-only` therefore creates a
    // separate org entry, and `rm team-only` reports 404 when no org entry exists.
    if (s.Name == name && s.ScopeType == "org") return std::optional<api::VaultSecret>(s);
  }
  // No match is a success with an empty optional, distinct from a failed listing. Set then creates
  // the entry, while Remove turns it into an error.
  return std::optional<api::VaultSecret>();
}

Result<int> Set(const rt::ContextPtr& ctx, App& app, const std::vector<std::string>& args) {
  std::string kind = "generic", description;
  auto flags = Flags("secrets set");
  flags.StringVar(&kind, "kind", "generic", "password, api_key, file or generic");
  flags.StringVar(&description, "description", "", "what the secret is for");
  std::string name =
      HV_TRY(OneName(flags, args,
                     "havelo secrets set NAME [--kind password|api_key|file|generic] [--description "
                     "TEXT]  (the value comes from stdin or a hidden prompt, never an argument)"));
  // Checked before the value is read, so a wrong kind neither prompts nor consumes stdin.
  if (kind != "password" && kind != "api_key" && kind != "file" && kind != "generic") {
    return usageError("--kind must be password, api_key, file or generic");
  }
  std::string value = HV_TRY(readValue(app));
  auto existing = HV_TRY(OrgSecret(ctx, app, name));
  if (existing) {
    // Rotation passes the existing ID and the new value; kind and description are used by the
    // create call below.
    HV_TRY(app.Client.VaultRotate(ctx, existing->ID, value));
    *app.IO.Stdout << Sprintf("Rotated %s.\n", name);
    return 0;
  }
  HV_TRY(app.Client.VaultCreate(ctx, api::Client::NewSecret{app.ID.OrgID, name, kind, description, value}));
  *app.IO.Stdout << Sprintf(
      "Stored %s in the org vault. A vault manager decides which machines may read it (Settings > Vault).\n",
      name);
  return 0;
}

Result<int> Remove(const rt::ContextPtr& ctx, App& app, const std::vector<std::string>& args) {
  bool yes = false;
  auto flags = Flags("secrets rm");
  flags.BoolVar(&yes, "yes", false, "delete without asking");
  std::string name = HV_TRY(OneName(flags, args, "havelo secrets rm NAME [--yes]"));
  if (!yes) {
    // Piped text is not accepted as a confirmation, even when it holds the right name; scripts
    // have to pass --yes.
    if (!IsTTY(app.IO.StdinTTY)) {
      return usageError(Sprintf("deleting %q needs --yes when stdin is not a terminal", name));
    }
    *app.IO.Stderr
        << Sprintf(
               "Delete %q from the org vault? Everything that uses it stops working. Type the name to "
               "confirm: ",
               name)
        << std::flush;
    std::string line;
    // End of input or a missing stream leaves the line empty, which does not match a non-empty
    // name, so nothing is deleted.
    if (app.IO.Stdin != nullptr) std::getline(*app.IO.Stdin, line);
    // Blanks around the typed text are dropped, but case counts: "  api-token " confirms api-token
    // and "API-TOKEN" does not.
    if (text::TrimSpace(line) != name) return usageError("not confirmed; nothing was deleted");
  }
  auto existing = HV_TRY(OrgSecret(ctx, app, name));
  if (!existing) {
    return api::MakeError(404, "not_found",
                          Sprintf("no org secret named %q that this identity can manage", name));
  }
  HV_TRY(app.Client.VaultDelete(ctx, existing->ID));
  *app.IO.Stdout << Sprintf("Deleted %s.\n", name);
  return 0;
}

}  // namespace

std::string quoteIfNeeded(std::string_view name) {
  if (name.find_first_of(" \t'\"$`\\") == std::string_view::npos) return std::string(name);
  return text::ShellQuote(name);
}

Error vaultEnvErr(const Error& err) {
  const auto* se = hv::As<api::ServiceError>(err);
  // Errors that are not service errors, and statuses other than 404, pass through unchanged. The
  // replacement keeps status 404, which the list test sees as exit code 4.
  if (se == nullptr || se->Status != 404) return err;
  return api::MakeError(
      404, "vault_env_off",
      "vault in the environment is not on for this organization, or this identity cannot reach it "
      "(an admin turns on vaultEnv.enabled)");
}

Result<int> cmdSecrets(const rt::ContextPtr& ctx, App& app, const std::vector<std::string>& args) {
  // Answered before requireAuth, so the bare word shows its usage without a credential. An unknown
  // subcommand is reported only after sign-in.
  if (args.empty()) {
    return usageError("havelo secrets list | sets | get NAME [--reveal] | set NAME | rm NAME");
  }
  HV_TRY(app.requireAuth(ctx));
  const std::string& sub = args.front();
  // begin() + 1 is valid because the empty case has returned above.
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (sub == "list" || sub == "ls") return List(ctx, app);
  if (sub == "sets") return Sets(ctx, app);
  if (sub == "get") return Get(ctx, app, rest);
  if (sub == "set" || sub == "put") return Set(ctx, app, rest);
  if (sub == "rm" || sub == "del" || sub == "delete") return Remove(ctx, app, rest);
  return usageError(Sprintf("unknown secrets command %q", sub));
}

}  // namespace hv::cli
