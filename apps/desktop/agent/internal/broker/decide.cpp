#include "apps/desktop/agent/internal/broker/decide.h"

#include <chrono>

#include "base/crypto/crypto.h"
#include "base/fmt/fmt.h"
#include "base/text/text.h"

namespace hv::agentd::broker {
namespace {

// The consent dialog shows the summary in full; longer ones are refused.
constexpr size_t kMaxSummaryRunes = 1200;

int64_t UnixMillis(rt::WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

Verdict Deny(std::string reason) {
  Verdict v;
  v.reason = std::move(reason);
  return v;
}

// Tests 1 to 14: who asks, under which lease, and until when. Returns the
// reason of the first that fails, or nothing.
std::optional<std::string> Refusal(const Request& req, const Situation& at) {
  const HostState& host = at.host;
  if (host.paused) return "agents are paused by the machine owner";
  if (req.origin != "command") {
    return Sprintf(
        "elevation requests derived from screen content, OCR or the clipboard are refused (origin %q)",
        req.origin);
  }
  if (!req.lease || req.lease->id.empty()) {
    return "elevation needs the control lease on this machine; the command carries none";
  }
  if (!host.leaseErr.empty())
    return Sprintf("the host could not confirm the agent's lease: %s", host.leaseErr);
  if (!host.lease) return "no agent holds a lease on this computer now";
  const HostLease& held = *host.lease;
  if (held.id != req.lease->id || held.generation != req.lease->generation) {
    return Sprintf("lease %s/g%d is not the lease held on this computer", req.lease->id,
                   req.lease->generation);
  }
  if (held.ended) return Sprintf("the person at this computer ended lease %s", held.id);
  if (held.mode != wire::peer::LeaseMode::Control)
    return Sprintf("elevation needs the control lease; lease %s is %q", held.id, held.mode);
  if (held.expiresAt <= 0)
    return Sprintf("lease %s has no expiry; elevation needs a lease that ends", held.id);
  const int64_t now = UnixMillis(at.now);
  if (now >= held.expiresAt) return Sprintf("lease %s expired", held.id);
  if (held.principal.kind.empty() || held.principal.id.empty())
    return "the lease does not identify who holds it";
  // Labels are the agent's own words and never decide anything.
  if (req.principal.kind != held.principal.kind || req.principal.id != held.principal.id) {
    return "the command's principal is not the lease holder";
  }
  if (req.expiresAt <= 0) return Sprintf("command %s carries no expiry", req.commandId);
  if (now >= req.expiresAt) return Sprintf("command %s expired", req.commandId);
  return std::nullopt;
}

}  // namespace

std::string DecisionText(Decision d) {
  switch (d) {
    case Decision::Deny: return "deny";
    case Decision::Prompt: return "prompt";
    case Decision::AllowStanding: return "allow-standing";
  }
  return Sprintf("decision(%d)", static_cast<int>(d));
}

Verdict Decide(const Manifest& m, const Request& req, const Situation& at) {
  if (auto reason = Refusal(req, at)) return Deny(std::move(*reason));
  auto op = m.Validate(at.system, req.op, req.args);
  if (!op) return Deny(op.error().Message());
  const OpSpec& spec = **op;
  size_t shown = text::RuneCount(spec.Summary(req.args));
  if (shown > kMaxSummaryRunes) {
    return Deny(
        Sprintf("%s: the request is too long to show in full in the consent dialog (%d characters once made "
                "visible; at most %d)",
                spec.id, shown, kMaxSummaryRunes));
  }

  Verdict v;
  v.op = &spec;
  v.principal = at.host.lease->principal;
  if (auto it = at.host.administrator.find(spec.id); it != at.host.administrator.end() && it->second) {
    v.decision = Decision::AllowStanding;
    v.administrator = true;
    v.reason = "administrator policy confirmed on this computer";
    return v;
  }
  if (spec.standingGrantAllowed) {
    const std::string key = v.principal.Key();
    const gotime::Time now = gotime::Time::FromTimePoint(at.now);
    for (const Grant& g : at.grants) {
      if (g.principal == key && g.op == spec.id && g.expiresAt.After(now)) {
        v.decision = Decision::AllowStanding;
        v.reason = "standing grant set by the machine owner";
        return v;
      }
    }
  }
  v.decision = Decision::Prompt;
  v.reason = "needs the consent of the person at this computer";
  return v;
}

std::optional<UndoRef> UndoFor(const OpSpec& op, const Args& args, const Args* extra) {
  UndoRef undo{op.undo, {}};
  auto copy = [&](std::initializer_list<const char*> names) {
    for (const char* name : names) {
      if (auto it = args.find(name); it != args.end()) undo.args[name] = it->second;
    }
  };
  if (op.id == "package.install" || op.id == "package.uninstall") {
    copy({"manager", "package"});
    return undo;
  }
  if (op.id == "firewall.allow_port" || op.id == "firewall.remove_port") {
    copy({"port", "protocol", "backend"});
    return undo;
  }
  if (op.id == "service.control") {
    static const std::map<std::string, std::string, std::less<>> kInverse = {
        {"start", "stop"}, {"stop", "start"}, {"enable", "disable"}, {"disable", "enable"}};
    auto action = args.find("action");
    if (action == args.end()) return std::nullopt;
    auto inverse = kInverse.find(action->second);
    if (inverse == kInverse.end()) return std::nullopt;  // restart has none
    copy({"service"});
    undo.args["action"] = inverse->second;
    return undo;
  }
  if (op.id == "file.write_protected") {
    if (extra == nullptr) return std::nullopt;
    auto backup = extra->find("backupId");
    if (backup == extra->end() || backup->second.empty()) return std::nullopt;
    copy({"target"});
    undo.args["backupId"] = backup->second;
    return undo;
  }
  return std::nullopt;
}

std::string FormatCode4(std::optional<uint32_t> n) {
  if (!n) return "0000";
  return Sprintf("%04d", *n % 10000);
}

std::string Code4() {
  // Draws below the largest multiple of 10000 so every code is as likely.
  constexpr uint64_t kLimit = (uint64_t{1} << 32) - ((uint64_t{1} << 32) % 10000);
  for (int tries = 0; tries < 64; ++tries) {
    std::string b = crypto::RandomBytes(4);
    if (b.size() != 4) break;
    uint32_t n = 0;
    for (char c : b) n = (n << 8) | static_cast<unsigned char>(c);
    if (n < kLimit) return FormatCode4(n % 10000);
  }
  return FormatCode4(std::nullopt);
}

}  // namespace hv::agentd::broker

namespace hv::json {

Status Codec<agentd::broker::Timestamp>::Read(const Value& v, agentd::broker::Timestamp& out,
                                              const Ctx& ctx) {
  if (v.IsNull()) return Ok();
  if (!v.IsString()) return TypeError(ctx, v, Name());
  out = HV_TRY(gotime::ParseRFC3339(v.Text()));
  return Ok();
}

Value Codec<agentd::broker::Timestamp>::ToValue(const agentd::broker::Timestamp& t) {
  return Value::String(gotime::FormatRFC3339Nano(t));
}

}  // namespace hv::json
