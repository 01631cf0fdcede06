// `havelo login` and `havelo logout`.
#include <ostream>

#include "base/fmt/fmt.h"
#include "base/text/text.h"
#include "config/settings.h"
#include "tools/havelo-cli/internal/cli/commands.h"

namespace hv::cli {

// Asks the service which organizations the key reaches, which also proves the key works before
// cmdLogin stores it. A wanted id must match exactly.
Result<std::string> pickOrg(const rt::ContextPtr& ctx, const api::Client& client, const std::string& wanted) {
  api::Me me = HV_TRY(client.Me(ctx));
  std::vector<std::string> orgs = me.OrgIDs();
  if (!wanted.empty()) {
    for (const auto& o : orgs) {
      if (o == wanted) return o;
    }
    return Errorf("this credential does not reach org %s", wanted);
  }
  // A single organization is taken without asking. Several are a usage error (status 2), since
  // naming one settles it; none is a plain failure (status 1).
  if (orgs.size() == 1) return orgs.front();
  if (orgs.size() > 1) {
    return usageError(
        Sprintf("this credential reaches %d organizations; set HAVELO_ORG_ID or pass --org", orgs.size()));
  }
  return hv::New("this credential reaches no organization");
}

Result<int> cmdLogin(const rt::ContextPtr& ctx, cli::IO& io, const std::vector<std::string>& args) {
  std::string keyFile;
  flag::FlagSet flags("login");
  flags.SetOutput(flag::Discard);
  flags.StringVar(&keyFile, "api-key-file", "", "read the API key from this `FILE`");
  // Only the parse error matters; stray words around the option are dropped.
  HV_TRY(parseInterspersed(flags, args));
  // Checked before a key is read or the network is used, so nothing reaches the shared disk.
  if (identity::InInstance(io.Env)) {
    return usageError(
        "inside a Vantor instance a login is held in memory only (the instance's disk is shared with its "
        "agent): "
        "open the chat with `havelo` and type /login");
  }
  // A --url flag arrives here too, because dispatch answers HAVELO_URL with it.
  std::string baseURL = io.Env("HAVELO_URL");
  if (baseURL.empty()) baseURL = io.Env("HAVELO_BASE_URL");
  if (baseURL.empty()) baseURL = settings::kDefaultServiceURL;

  std::string key;
  if (!keyFile.empty()) {
    std::string content = HV_TRY(identity::ReadKeyFile(ctx, keyFile));
    key = std::string(text::TrimSpace(content));
    if (key.empty()) return usageError(Sprintf("%s is empty", keyFile));
  } else {
    identity::DeviceLogin device{baseURL, io.Sleep, nullptr};
    // The prompt has to be out and flushed before wait blocks, or the person would not see the
    // code to confirm.
    auto started = HV_TRY(device.Begin(ctx));
    *io.Stderr << started.prompt << "\n" << std::flush;
    key = HV_TRY(started.wait(ctx));
  }

  api::Client client = api::New(baseURL, key);
  std::string org = HV_TRY(pickOrg(ctx, client, io.Env("HAVELO_ORG_ID")));
  // Saving comes last, so a failure in any earlier step leaves a stored login as it was.
  std::string path =
      HV_TRY(identity::SaveLogin(io.Env, identity::Identity{baseURL, org, key, "login", false}));
  *io.Stdout << Sprintf("Signed in to org %s on %s. Stored in %s (readable only by you).\n", org, baseURL,
                        path);
  return 0;
}

// Having nothing to remove is still a success with status 0.
Result<int> CmdLogout(cli::IO& io) {
  bool removed = HV_TRY(identity::Logout(io.Env));
  *io.Stdout << (removed ? "Signed out (the stored login was removed).\n" : "No stored login.\n");
  return 0;
}

}  // namespace hv::cli
