// `unpair` (also `revoke`): revoke this computer at the service in every
// organization, tell the running agents, forget the pairing here and remove
// the launch agent. The local part always happens.
#include <chrono>

#include "base/fmt/fmt.h"
#include "base/json/build.h"
#include "base/json/record.h"
#include "base/proc/runner.h"
#include "base/text/text.h"
#include "tools/havelo-machine/internal/cli/cli.h"
#include "tools/havelo-machine/internal/policy/policy.h"
#include "tools/havelo-machine/internal/service/service.h"
#include "tools/havelo-machine/internal/transport/transport.h"

namespace hv::machine::cli {

namespace {

constexpr auto kUnpairLimit = std::chrono::seconds(15);

struct FailedOrganization {
  std::string orgId;
  std::string machineId;
  std::string name;

  static constexpr auto JsonFields() {
    return json::Fields(json::F("orgId", &FailedOrganization::orgId),
                           json::F("machineId", &FailedOrganization::machineId),
                           json::F("name", &FailedOrganization::name));
  }
};

// An open full-control window must not outlive the pairing.
void CloseFullControl(const state::Home& home) {
  const std::string path = home.Path("policy.json");
  auto pol = policy::Load(path);
  if (!pol || (pol->fullControlSince.empty() && pol->fullControlUntil.empty())) return;
  pol->fullControlSince.clear();
  pol->fullControlUntil.clear();
  (void)pol->Save(path);
}

// True when the service confirmed the revocation (410: it already had).
bool RevokeAtService(const state::Home& member) {
  auto client = MemberClient(member);
  if (!client) return false;
  Status st = (*client)->Unpair(rt::WithTimeout(rt::Background(), kUnpairLimit).first);
  return st || Is(st.error(), transport::ErrRevoked);
}

std::string PendingMessage(const std::vector<FailedOrganization>& failed) {
  std::vector<std::string> names;
  for (const auto& f : failed) names.push_back(f.orgId + " (machine " + f.machineId + ")");
  return "Server revocation pending for " + text::Join(names, ", ") + "; revoke in Settings > Machines";
}

}  // namespace

Status CmdUnpair(const Invocation& inv) {
  flag::FlagSet flags("unpair");
  bool supervised = false;
  flags.BoolVar(&supervised, "supervised", false, "leave standalone host services to their owner");
  HV_TRY(ParseOptions(flags, inv.args, OnBadOption::Report, inv));
  state::Home home = HV_TRY(OpenHome(inv));
  CloseFullControl(home);

  auto listed = home.Members();
  if (!listed && !IsExactly(listed.error(), state::ErrNotPaired)) return listed.error();
  const std::vector<state::Home> members = listed ? std::move(*listed) : std::vector<state::Home>{home};

  std::vector<FailedOrganization> failed;
  for (const state::Home& member : members) {
    auto cfg = member.LoadConfig();
    if (!cfg) {
      if (Is(cfg.error(), state::ErrNotPaired)) continue;
      return cfg.error();
    }
    if (RevokeAtService(member)) continue;
    failed.push_back(FailedOrganization{cfg->orgId, cfg->machineId, cfg->name});
    inv.io.err(Sprintf("Could not revoke organization %s (machine %s); revoke it in Settings > Machines.\n",
                       cfg->orgId, cfg->machineId));
  }

  (void)ControlMembers(home, "/v1/revoke", std::nullopt, false);
  for (size_t i = 1; i < members.size(); ++i) (void)members[i].Forget();
  if (!supervised) {
    proc::ExecRunner runner;
    (void)service::Manager(service::ThisPlatform(runner)).Uninstall();
  }
  HV_TRY(home.Forget());

  const bool ok = failed.empty();
  if (inv.json) {
    json::Value result = json::Obj({{"ok", json::Value::Bool(ok)},
                                    {"revoked", json::Value::Bool(ok)},
                                    {"localUnpaired", json::Value::Bool(true)},
                                    {"failedOrganizations", json::ToValue(failed)}});
    if (!ok) {
      result.Set("error", json::Obj({{"code", json::Str("revocation_pending")}, {"message", json::Str(PendingMessage(failed))}}));
    }
    EmitJSON(inv.io, result);
    return ok ? Ok() : Status(ExitErr(1));
  }
  if (ok) {
    inv.io.out("Unpaired.\n");
    return Ok();
  }
  inv.io.out("Unpaired locally; server revocation is still pending for the organizations listed above.\n");
  return Errorf("server revocation pending for %d organization(s)", failed.size());
}

}  // namespace hv::machine::cli
