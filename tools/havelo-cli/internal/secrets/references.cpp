// Reference lists, variable names and their checks.
#include <algorithm>
#include <array>
#include <set>

#include "base/crypto/crypto.h"
#include "base/fmt/fmt.h"
#include "base/text/text.h"
#include "tools/havelo-cli/internal/secrets/secrets.h"

namespace hv::cli::secrets {
namespace {

// Turns a comma-separated reference list into pairs of variable and secret name, and checks those
// pairs before use. ParseSpecs fills in a missing variable through EnvNameFor but leaves reserved
// names and clashes to Validate. Validate has to see the list before Dedupe does, because Dedupe
// keeps the first entry per variable and so hides a clash between two secrets.
constexpr std::string_view kGCPPrefix = "gcp:";

// The variables that change how the command itself runs, and the
// client's own identity variables.
constexpr std::array<std::string_view, 16> kReserved = {"PATH",
                                                        "HOME",
                                                        "SHELL",
                                                        "USER",
                                                        "IFS",
                                                        "PS4",
                                                        "BASH_ENV",
                                                        "ENV",
                                                        "NODE_OPTIONS",
                                                        "PYTHONPATH",
                                                        "PYTHONSTARTUP",
                                                        "PERL5OPT",
                                                        "RUBYOPT",
                                                        "HV_PERSONA_KEY_FILE",
                                                        "HAVELO_API_KEY",
                                                        "HAVELO_API_KEY_FILE"};

bool ValidEnvName(std::string_view s) {
  // Must come first: front() on an empty view is undefined.
  if (s.empty()) return false;
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!letter(s.front())) return false;
  return std::all_of(s.begin() + 1, s.end(), [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

// The piece after the last "secrets" piece of a gcp: reference, or the
// whole name when there is none.
std::string_view BaseName(std::string_view name) {
  if (!name.starts_with(kGCPPrefix)) return name;
  std::vector<std::string_view> pieces;
  std::string_view rest = name.substr(kGCPPrefix.size());
  for (;;) {
    size_t slash = rest.find('/');
    pieces.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // Later matches overwrite earlier ones, and a closing "secrets" has no piece after it to name,
  // so the loop stops one short. "gcp:projects/p/secrets/db/versions/3" gives "db".
  std::string_view base = name;
  for (size_t i = 0; i + 1 < pieces.size(); ++i) {
    if (pieces[i] == "secrets") base = pieces[i + 1];
  }
  return base;
}

}  // namespace

// Compares in upper case, so "path" is refused like "PATH"; entries of kReserved must therefore be
// upper case to match.
bool reservedEnv(std::string_view name) {
  std::string upper = text::ToUpper(name);
  if (upper.starts_with("LD_") || upper.starts_with("DYLD_")) return true;
  return std::find(kReserved.begin(), kReserved.end(), upper) != kReserved.end();
}

// Works by character, not byte, so a multi-byte character outside the kept set becomes a single
// underscore: "db-password" gives "DB_PASSWORD".
std::string EnvNameFor(std::string_view name) {
  std::string_view base = BaseName(name);
  std::string out;
  while (!base.empty()) {
    text::Rune r = text::DecodeRune(base);
    base.remove_prefix(r.size);
    char32_t up = text::ToUpper(r.value);
    bool keep = (up >= 'A' && up <= 'Z') || (up >= '0' && up <= '9') || up == '_';
    out.push_back(keep ? static_cast<char>(up) : '_');
  }
  // A leading digit would fail ValidEnvName, so "2fa" becomes "_2FA"; an empty base becomes "_".
  if (out.empty() || (out.front() >= '0' && out.front() <= '9')) out.insert(out.begin(), '_');
  return out;
}

Result<std::vector<Spec>> ParseSpecs(std::string_view text) {
  std::vector<Spec> specs;
  for (;;) {
    size_t comma = text.find(',');
    std::string_view item = text::TrimSpace(text.substr(0, comma));
    if (!item.empty()) {
      Spec spec;
      size_t eq = item.find('=');
      // Only a valid variable name before the first "=" makes a mapping. Otherwise the "=" belongs
      // to the secret's name: "my-key=x" is kept whole and gets the variable MY_KEY_X.
      if (eq != std::string_view::npos && eq > 0 && ValidEnvName(item.substr(0, eq)) &&
          !item.starts_with(kGCPPrefix)) {
        spec.Env = std::string(item.substr(0, eq));
        spec.Name = std::string(text::TrimSpace(item.substr(eq + 1)));
      } else {
        spec.Name = std::string(item);
      }
      // Reached by a mapping with nothing after the "=", such as "DB="; blank items between commas
      // were skipped above.
      if (spec.Name.empty()) return Errorf("--secrets: %q names no secret", item);
      if (spec.Env.empty()) spec.Env = EnvNameFor(spec.Name);
      specs.push_back(std::move(spec));
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return specs;
}

Status Validate(const std::vector<Spec>& specs) {
  std::map<std::string, std::string> seen;
  for (const Spec& s : specs) {
    if (!ValidEnvName(s.Env)) return Errorf("%q is not a valid environment variable name", s.Env);
    if (reservedEnv(s.Env)) {
      return Errorf("refusing to set %s from a secret: it changes how the command itself runs", s.Env);
    }
    // emplace leaves an existing entry alone, so it->second is the first secret named for this
    // variable. Repeating the same pair passes.
    auto [it, fresh] = seen.emplace(s.Env, s.Name);
    if (!fresh && it->second != s.Name) {
      return Errorf("%s would be set from both %q and %q; map one with ENV=NAME", s.Env, it->second, s.Name);
    }
  }
  return Ok();
}

// Keeps the order of first appearances.
std::vector<Spec> Dedupe(const std::vector<Spec>& specs) {
  std::set<std::string> seen;
  std::vector<Spec> out;
  for (const Spec& s : specs) {
    if (seen.insert(s.Env).second) out.push_back(s);
  }
  return out;
}

// The sets sort the names and list a secret once even when it feeds several variables.
SplitNames Names(const std::vector<Spec>& specs) {
  std::set<std::string> vault, external;
  for (const Spec& s : specs) (s.IsExternal() ? external : vault).insert(s.Name);
  return SplitNames{{vault.begin(), vault.end()}, {external.begin(), external.end()}};
}

std::string Digest(const std::vector<std::string>& argv) {
  crypto::Sha256Hash h;
  for (size_t i = 0; i < argv.size(); ++i) {
    // The NUL keeps argument boundaries in the hash, so {"ab", "c"} and {"a", "bc"} differ. The
    // explicit length matters: without it the view would end at the NUL and be empty.
    if (i > 0) h.Update(std::string_view("\0", 1));
    h.Update(argv[i]);
  }
  return crypto::HexEncode(h.Final());
}

}  // namespace hv::cli::secrets
