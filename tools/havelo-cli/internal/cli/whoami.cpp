// `havelo whoami`: who the credential is, where, and where it came from.
#include <ostream>

#include "base/fmt/fmt.h"
#include "base/json/build.h"
#include "base/json/json.h"
#include "tools/havelo-cli/internal/cli/cli.h"
#include "tools/havelo-cli/internal/cli/commands.h"

namespace hv::cli {
namespace {

// Wording for the text line only; the JSON output keeps the raw source word. For "file" and "env"
// the phrase is the variable's name.
std::string_view SourcePhrase(std::string_view source) {
  if (source == "instance") return "this Vantor instance's identity";
  if (source == "login") return "your havelo login";
  if (source == "memory") return "a login held in memory for this session";
  if (source == "file") return "HAVELO_API_KEY_FILE";
  if (source == "env") return "HAVELO_API_KEY";
  return "";
}

using json::Str;

}  // namespace

// A null self is allowed and prints "unknown" as the person; the org, server and source still come
// from the identity.
std::string WhoamiLine(const identity::Identity& id, const SelfInfo* self) {
  std::string who = "unknown";
  if (self != nullptr) {
    who = self->UserName;
    if (!self->Email.empty()) who += " <" + self->Email + ">";
    // Must follow the e-mail step, because it wraps the finished text: user U with e-mail E and
    // persona P gives "P (persona of U <E>)".
    if (!self->PersonaID.empty()) who = self->PersonaName + " (persona of " + who + ")";
  }
  return Sprintf("%s, org %s on %s (via %s)", who, id.OrgID, id.BaseURL, SourcePhrase(id.Source));
}

Result<int> cmdWhoami(const rt::ContextPtr& ctx, App& app) {
  HV_TRY(app.requireAuth(ctx));
  SelfInfo self = HV_TRY(app.self(ctx));
  if (!app.JSON) {
    *app.IO.Stdout << WhoamiLine(app.ID, &self) << "\n";
    return 0;
  }
  // Keys in sorted order.
  json::Value out = json::Value::Object();
  out.Set("email", Str(self.Email));
  out.Set("inInstance", json::Value::Bool(app.ID.InInstance));
  out.Set("org", Str(app.ID.OrgID));
  // The key is left out without a persona. The ID decides that, while the name is what gets
  // printed.
  if (!self.PersonaID.empty()) out.Set("persona", Str(self.PersonaName));
  out.Set("server", Str(app.ID.BaseURL));
  out.Set("source", Str(app.ID.Source));
  out.Set("user", Str(self.UserName));
  *app.IO.Stdout << json::Write(out) << "\n";
  return 0;
}

}  // namespace hv::cli
