// `status`: pairing, connection, pause state, tier and lease of every
// organization, from the state files and from each running agent.
#include <chrono>

#include "base/proc/runner.h"
#include "config/settings.h"
#include "tools/havelo-machine/internal/cli/cli.h"
#include "tools/havelo-machine/internal/agent/agent.h"
#include "tools/havelo-machine/internal/policy/policy.h"
#include "tools/havelo-machine/internal/service/service.h"
#include "wire/agentstatus/agentstatus.h"

namespace hv::machine::cli {

namespace {

json::Value Bool(bool b) { return json::Value::Bool(b); }

// The tier of policy.json at this moment, with its full-control window.
void FileTierStatus(const state::Home& home, wire::agentstatus::MemberFiles& m) {
  auto pol = policy::Load(home.Path("policy.json"));
  if (!pol) {
    m.policyError = pol.error().Message();
    return;
  }
  const auto now = gotime::Time::FromTimePoint(std::chrono::system_clock::now());
  m.tier = pol->TierAt(now);
  const policy::FullControlState fc = pol->FullControlAt(now);
  if (!fc.Configured) return;
  m.fullControlSince = pol->fullControlSince;
  m.fullControlUntil = pol->fullControlUntil;
  if (!fc.Reason.empty()) m.fullControlInactive = fc.Reason;
}

// One member in three layers: its files, its policy's tier, and what its
// agent answers; "running" says whether the agent answered.
json::Value MemberStatus(const state::Home& home, const state::Config& cfg, const std::string& service) {
  wire::agentstatus::MemberFiles files;
  files.name = cfg.name;
  files.machineId = cfg.machineId;
  files.orgId = cfg.orgId;
  files.url = cfg.url;
  if (!cfg.labels.empty()) files.labels = cfg.labels;
  files.paused = home.Paused();
  files.pausedLocally = home.Paused();
  files.agentVersion = settings::kVersion;
  files.service = service;
  FileTierStatus(home, files);
  json::Value m = json::ToValue(files);
  bool running = false;
  if (auto ctl = ReadCtl(home)) {
    if (auto answer = CallCtl(*ctl, "GET", "/v1/status"); answer && answer->IsObject()) {
      for (const auto& member : answer->Members()) m.Set(member.key, member.value);
      running = true;
    }
  }
  m.Set("running", Bool(running));
  return m;
}

bool EveryTrue(const std::vector<json::Value>& machines, std::string_view key) {
  for (const auto& m : machines) {
    const json::Value* v = m.Find(key);
    if (v == nullptr || !v->IsBool() || !v->AsBool()) return false;
  }
  return true;
}

std::string TierSentence(const json::Value& m) {
  agent::AgentStatus s;
  if (const json::Value* tier = m.Find("tier"); tier != nullptr && tier->IsString()) s.tier = tier->Text();
  if (const json::Value* until = m.Find("fullControlUntil"); until != nullptr && until->IsString()) {
    s.fullControlUntil = until->Text();
  }
  return agent::Agent::StatusLine(s);
}

}  // namespace

Status CmdStatus(const Invocation& inv) {
  state::Home home = HV_TRY(OpenHome(inv));
  auto cfg = home.LoadConfig();
  if (!cfg) {
    EmitOrPrint(inv, json::ToValue(wire::agentstatus::Unpaired{}), "Not paired.");
    return Ok();
  }
  std::vector<state::Home> members = HV_TRY(home.Members());
  proc::ExecRunner runner;
  const std::string service = service::Manager(service::ThisPlatform(runner)).StatusSentence();

  json::Value result = MemberStatus(home, *cfg, service);
  std::vector<json::Value> machines;
  for (const state::Home& member : members) {
    if (member.Dir() == home.Dir()) {
      // The state directory itself: its status is the one just read.
      machines.push_back(result);
      continue;
    }
    state::Config memberCfg = HV_TRY(member.LoadConfig());
    machines.push_back(MemberStatus(member, memberCfg, service));
  }
  const bool online = EveryTrue(machines, "online");
  const bool running = EveryTrue(machines, "running");
  result.Set("machines", json::Value::Array(std::move(machines)));
  result.Set("online", Bool(online));
  result.Set("running", Bool(running));

  if (inv.json) {
    EmitJSON(inv.io, result);
    return Ok();
  }
  if (std::string line = TierSentence(result); !line.empty()) inv.io.out(line + "\n");
  EmitIndented(inv.io, result);
  return Ok();
}

}  // namespace hv::machine::cli
