// The chat engine and its handlers for the signed-in identity.
#include "tools/havelo-cli/internal/cli/cli.h"

namespace hv::cli {

EngineSetup App::NewEngine(const rt::ContextPtr& ctx) {
  EngineSetup out;
  if (auto st = requireAuth(ctx); !st) {
    out.err = st.error();
    return out;
  }
  auto me = self(ctx);
  if (!me) {
    out.err = me.error();
    return out;
  }
  auto stateDir = identity::PrepareStateDir(IO.Env);
  if (!stateDir) {
    out.err = stateDir.error();
    return out;
  }
  // The engine's own client on the same credential: a sign-in in the chat
  // replaces the App's client while polls and runs may still use this one.
  auto own = std::make_shared<api::Client>(api::New(Client.BaseURL, Client.Token()));
  own->MaxRetries = Client.MaxRetries;
  own->Sleep = Client.Sleep;
  std::shared_ptr<const api::Client> client = std::move(own);
  std::shared_ptr<const secrets::External> external = IO.GCP;
  if (!external) external = secrets::NewGCP(secrets::kSecretManagerEndpoint, IO.Env);

  chat::EngineOptions o;
  o.API = client;
  o.OrgID = ID.OrgID;
  o.Store.Dir = std::move(*stateDir);
  o.Resolver = chat::ResolverFor(client, ID.OrgID, std::move(external));
  o.SelfPersonaID = me->PersonaID;
  o.SelfUserID = me->UserID;
  out.engine = std::make_shared<chat::Engine>(std::move(o));
  out.handlers.Engine = out.engine;
  out.handlers.Whoami = [this](const rt::ContextPtr&) {
    return WhoamiLine(ID, selfInfo ? &*selfInfo : nullptr);
  };
  if (auto st = out.engine->Init(ctx, Persona); !st) {
    out.err = st.error();
  } else if (!me->PersonaID.empty()) {
    out.err = Error(chat::ErrPersonaIdentity);
  }
  return out;
}

}  // namespace hv::cli
