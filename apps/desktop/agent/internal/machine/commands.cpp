#include "apps/desktop/agent/internal/machine/machine.h"
#include "config/settings.h"

namespace hv::agentd::machine {

namespace {

// Tells havelo-machine that a plain-http service URL is a loopback server.
constexpr const char* kInsecureLoopbackEntry = "HAVELO_MACHINE_INSECURE_LOOPBACK=1";

bool HasPrefixLongerThan4(std::string_view s, std::string_view prefix) {
  return s.size() > 4 && s.substr(0, prefix.size()) == prefix;
}

// The program's documents nest a few levels. A deeper one is refused as it
// is read: bound to a status, whose machines are statuses, it would recurse
// once a level on one of the daemon's small thread stacks.
constexpr size_t kMaxOutputDepth = 32;

// One run whose output is decoded into a T.
template <class T>
Result<T> CallFor(const Agent& a, const rt::ContextPtr& ctx, const std::vector<std::string>& extraEnv,
                  std::string_view payload, const std::vector<std::string>& args) {
  T out{};
  json::DecodeOptions opts = json::Lenient();
  opts.maxDepth = kMaxOutputDepth;
  HV_TRY(a.CallEnv(
      ctx, extraEnv, payload, [&](std::string_view s) { return json::DecodeInto(s, out, opts); }, args));
  return out;
}

// The consent payloads: keys in sorted order.
struct ConsentReport {
  std::string answer;
  int64_t generation = 0;
  std::string leaseId;
  std::string localConsentId;

  static constexpr auto JsonFields() {
    return json::Fields(json::F("answer", &ConsentReport::answer),
                           json::F("generation", &ConsentReport::generation),
                           json::F("leaseId", &ConsentReport::leaseId),
                           json::F("localConsentId", &ConsentReport::localConsentId));
  }
};
struct ConsentRead {
  std::string answer;
  std::string askId;

  static constexpr auto JsonFields() {
    return json::Fields(json::F("answer", &ConsentRead::answer), json::F("askId", &ConsentRead::askId));
  }
};

}  // namespace

Result<PairResult> Agent::Pair(const rt::ContextPtr& ctx, const std::string& serverURL,
                               const std::string& code, const std::string& name,
                               const std::vector<std::string>& labels) const {
  if (!HasPrefixLongerThan4(code, settings::kPairingCodePrefix)) return ErrNotPairingCode;
  std::vector<std::string> args{"pair", "--server", serverURL, "--name", name, "--code-stdin"};
  for (const std::string& l : labels) {
    args.push_back("--label");
    args.push_back(l);
  }
  return CallFor<PairResult>(*this, ctx, {}, code + "\n", args);
}

Result<MachineIdentity> Agent::Identity(const rt::ContextPtr& ctx) const {
  return CallFor<MachineIdentity>(*this, ctx, {}, "", {"identity"});
}

Result<AnyObject> Agent::PresenceProve(const rt::ContextPtr& ctx, const std::string& machineId,
                                       std::string_view challenge) const {
  return CallFor<AnyObject>(*this, ctx, {}, challenge, {"presence", "--machine", machineId});
}

Result<TextObject> Agent::BrowserPairSign(const rt::ContextPtr& ctx, std::string_view transcript) const {
  return CallFor<TextObject>(*this, ctx, {}, transcript, {"browser-pair-sign"});
}

Result<EnrollResult> Agent::Enroll(const rt::ContextPtr& ctx, bool append, const std::string& apiURL,
                                   const std::string& secret) const {
  if (!HasPrefixLongerThan4(secret, settings::kEnrollSecretPrefix)) return ErrNotEnrollSecret;
  std::vector<std::string> args{"enroll", "--api", apiURL, "--exchange", "-"};
  if (append) args.push_back("--append");
  std::vector<std::string> env;
  if (apiURL.rfind("http://", 0) == 0) env.push_back(kInsecureLoopbackEntry);
  return CallFor<EnrollResult>(*this, ctx, env, secret + "\n", args);
}

Result<MachineStatus> Agent::StatusReport(const rt::ContextPtr& ctx) const {
  return CallFor<MachineStatus>(*this, ctx, {}, "", {"status"});
}

Result<AnyObject> Agent::Devices(const rt::ContextPtr& ctx) const {
  return CallFor<AnyObject>(*this, ctx, {}, "", {"devices"});
}

Result<ConsentAnswer> Agent::ReportConsent(const rt::ContextPtr& ctx, const std::string& machineId,
                                           const std::string& localConsentId, const std::string& answer,
                                           const Lease& lease) const {
  std::string payload = json::Encode(ConsentReport{answer, lease.generation, lease.id, localConsentId});
  return CallFor<ConsentAnswer>(*this, ctx, {}, payload, {"consent-report", "--machine", machineId});
}

Result<ConsentAnswer> Agent::ReadConsent(const rt::ContextPtr& ctx, const std::string& machineId,
                                         const std::string& askId, const std::string& answer) const {
  std::string payload = json::Encode(ConsentRead{answer, askId});
  return CallFor<ConsentAnswer>(*this, ctx, {}, payload, {"consent-answer", "--machine", machineId});
}

hv::Status Agent::Pause(const rt::ContextPtr& ctx) const { return CallEnv(ctx, {}, "", nullptr, {"pause"}); }
hv::Status Agent::Resume(const rt::ContextPtr& ctx) const {
  return CallEnv(ctx, {}, "", nullptr, {"resume"});
}
hv::Status Agent::Release(const rt::ContextPtr& ctx) const {
  return CallEnv(ctx, {}, "", nullptr, {"release"});
}
hv::Status Agent::Quiesce(const rt::ContextPtr& ctx) const {
  return CallEnv(ctx, {}, "", nullptr, {"quiesce"});
}
hv::Status Agent::StopCommands(const rt::ContextPtr& ctx) const {
  return CallEnv(ctx, {}, "", nullptr, {"stop-commands"});
}
hv::Status Agent::Revoke(const rt::ContextPtr& ctx) const {
  return CallEnv(ctx, {}, "", nullptr, {"revoke", "--supervised"});
}

}  // namespace hv::agentd::machine
