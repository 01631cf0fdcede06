/*
 * Answers the requests that add and revoke grants. Both decode their parameters, change the store,
 * write an audit entry and return the status snapshot, and a failure to decode, check or store
 * returns before the audit, so the audit tells of changes that were stored. Revoke also nudges the
 * broker, after the store has changed and let go of its lock.
 */
#include "apps/desktop/agent/internal/grants/methods.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "apps/desktop/agent/internal/broker/manifest.h"
#include "apps/desktop/agent/internal/dispatch/decode.h"
#include "apps/desktop/agent/internal/dispatch/dispatch.h"
#include "apps/desktop/agent/internal/ipc/ipc.h"
#include "apps/desktop/agent/internal/patterns/patterns.h"
#include "apps/desktop/agent/internal/services/services.h"
#include "base/fmt/fmt.h"
#include "base/time/time.h"
#include "wire/agentd/grants.h"

namespace hv::agentd::grants {

namespace {

// The owner may grant no longer than the store keeps a grant.
constexpr int64_t kMaxGrantHours = GrantFile::kMaxLife.count();

}  // namespace

Grants::Grants(std::string path, services::Services& services, BrokerView& broker)
    : services_(services), broker_(broker), store_(std::move(path), services.Clock()) {}

std::span<const dispatch::MethodRow<Grants>> MethodRows() {
  namespace w = wire::agentd;
  constexpr dispatch::ParamShape kRecord = dispatch::ParamShape::Record;
  // Static, because the returned span points into it.
  static constexpr dispatch::MethodRow<Grants> kRows[] = {
      {{w::kGrantsAdd, dispatch::kOwner, kRecord}, [](auto& g, auto&, auto params) { return g.Add(params); }},
      {{w::kGrantsRevoke, dispatch::kOwner, kRecord},
       [](auto& g, auto&, auto params) { return g.Revoke(params); }},
  };
  return kRows;
}

Result<json::Value> Grants::Add(std::string_view params) {
  wire::agentd::GrantAddParams p;
  HV_TRY(dispatch::decode(params, p));
  // An unknown operation and one that admits no standing grant get the same answer.
  const broker::OpSpec* op = broker_.Op(p.op);
  if (op == nullptr || !op->standingGrantAllowed) {
    return ipc::NewError("bad_request", "%q cannot have a standing grant", p.op);
  }
  // Hours outside 1 to 720 are an error here, where the store would quietly cut 721 to 720.
  if (!patterns::GrantPrincipalOK(p.principal) || p.ttlHours < 1 || p.ttlHours > kMaxGrantHours) {
    return ipc::NewError("bad_request", "invalid principal or duration (1-%d hours)", kMaxGrantHours);
  }
  // One reading of the clock serves both times, so 720 hours give a life of exactly kMaxLife,
  // which reading the file still accepts.
  const gotime::Time now = gotime::Time::FromTimePoint(services_.Clock().Now());
  broker::Grant g;
  g.principal = p.principal;
  g.principalLabel = p.principalLabel;
  g.op = p.op;
  g.createdAt = now;
  g.expiresAt = now.Add(std::chrono::hours(p.ttlHours));
  HV_TRY(store_.Add(g));
  services_.Audit("grant.add", Sprintf("%s may %s without asking until %s", g.principal, g.op,
                                       gotime::FormatRFC3339UTC(g.expiresAt)));
  // The broker reads the grants before every decision; nothing running
  // is affected by one more, and the tick shows it.
  return services_.Snapshot();
}

Result<json::Value> Grants::Revoke(std::string_view params) {
  wire::agentd::GrantRevokeParams p;
  HV_TRY(dispatch::decode(params, p));
  // With an empty op this counts all of the principal's grants; zero removed is still a success
  // and is audited.
  const size_t removed = HV_TRY(store_.Revoke(p.principal, p.op));
  // An operation running under the grant is judged again at once.
  broker_.Nudge();
  services_.Audit("grant.revoke", Sprintf("%s %s (%d removed)", p.principal, p.op, removed));
  return services_.Snapshot();
}

}  // namespace hv::agentd::grants
