// The per-run App: identity, client, and who the credential is.
#include "base/fmt/fmt.h"
#include "config/settings.h"
#include "tools/havelo-cli/internal/cli/cli.h"

namespace hv::cli {

Result<App> newApp(const cli::IO& io, const rt::ContextPtr& ctx) {
  auto id = identity::Resolve(io.Env, ctx);
  if (!id && !hv::Is(id.error(), identity::ErrNotSignedIn)) return id.error();
  if (!id) {
    // Tokenless: commands that need the service refuse in requireAuth.
    identity::Identity none;
    none.BaseURL = io.Env("HAVELO_URL");
    if (none.BaseURL.empty()) none.BaseURL = settings::kDefaultServiceURL;
    none.OrgID = io.Env("HAVELO_ORG_ID");
    api::Client client = api::New(none.BaseURL, "");
    return App{io, std::move(none), std::move(client)};
  }
  api::Client client = api::New(id->BaseURL, id->Token);
  return App{io, std::move(*id), std::move(client)};
}

Status App::requireAuth(const rt::ContextPtr& ctx) {
  if (!Client.HasToken()) return api::MakeError(401, "not_signed_in", std::string(identity::ErrNotSignedIn.Message()));
  if (!ID.OrgID.empty()) return Ok();
  api::Me me = HV_TRY(Client.Me(ctx));
  std::vector<std::string> orgs = me.OrgIDs();
  if (orgs.size() != 1) {
    return usageError(
        Sprintf("this identity reaches %d organizations; pick one with --org ORG_ID or HAVELO_ORG_ID", orgs.size()));
  }
  ID.OrgID = orgs.front();
  return Ok();
}

Result<SelfInfo> App::self(const rt::ContextPtr& ctx) {
  if (selfInfo) return *selfInfo;
  api::Me me = HV_TRY(Client.Me(ctx));
  SelfInfo info{me.User.ID, me.User.Name, me.User.Email, "", ""};
  // A user's key is no persona: that answer is an error, and not one.
  if (auto persona = Client.PersonaMe(ctx); persona && !persona->Persona.ID.empty()) {
    info.PersonaID = persona->Persona.ID;
    info.PersonaName = persona->Persona.DisplayName;
  }
  selfInfo = info;
  return info;
}

}  // namespace hv::cli
