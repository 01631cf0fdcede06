#include <chrono>
#include <cstdint>
#include <string>
#include <tuple>

#include "apps/desktop/agent/internal/dispatch/decode.h"
#include "apps/desktop/agent/internal/host/grants.h"
#include "apps/desktop/agent/internal/host/host.h"
#include "apps/desktop/agent/internal/host/patterns.h"
#include "base/time/time.h"
#include "wire/agentd/grants.h"

namespace hv::agentd::host {

namespace {

// The owner may grant no longer than the store keeps a grant.
constexpr int64_t kMaxGrantHours = GrantFile::kMaxLife.count();

}  // namespace

Result<json::Value> Host::GrantsAddMethod(const rt::ContextPtr&, std::string_view params) {
  wire::agentd::GrantAddParams p;
  HV_TRY(dispatch::decode(params, p));
  const broker::OpSpec* op = manifest_.Op(p.op);
  if (op == nullptr || !op->standingGrantAllowed) {
    return ipc::NewError("bad_request", "%q cannot have a standing grant", p.op);
  }
  if (!GrantPrincipalOK(p.principal) || p.ttlHours < 1 || p.ttlHours > kMaxGrantHours) {
    return ipc::NewError("bad_request", "invalid principal or duration (1-%d hours)", kMaxGrantHours);
  }
  const gotime::Time now = gotime::Time::FromTimePoint(clock_.Now());
  broker::Grant g;
  g.principal = p.principal;
  g.principalLabel = p.principalLabel;
  g.op = p.op;
  g.createdAt = now;
  g.expiresAt = now.Add(std::chrono::hours(p.ttlHours));
  HV_TRY(grants_->Add(g));
  Audit("grant.add", Sprintf("%s may %s without asking until %s", g.principal, g.op,
                             gotime::FormatRFC3339UTC(g.expiresAt)));
  // The broker reads the grants before every decision; nothing running
  // is affected by one more, and the tick shows it.
  return json::ToValue(Snapshot());
}

Result<json::Value> Host::GrantsRevokeMethod(const rt::ContextPtr&, std::string_view params) {
  wire::agentd::GrantRevokeParams p;
  HV_TRY(dispatch::decode(params, p));
  const size_t removed = HV_TRY(grants_->Revoke(p.principal, p.op));
  // An operation running under the grant is judged again at once.
  broker_->Nudge();
  Audit("grant.revoke", Sprintf("%s %s (%d removed)", p.principal, p.op, removed));
  return json::ToValue(Snapshot());
}

}  // namespace hv::agentd::host
