/*
 * Sets the rules that a control access policy and a requester's identity must meet, and derives
 * that identity from the machine status. Validation runs in a fixed order, administrator modes
 * first, and stops at the first failure. Lists, scope and identities all rest on the same byte
 * test for ids. Nothing is stored here.
 */
#include "apps/desktop/agent/internal/approval/control_policy.h"

#include <algorithm>

#include "apps/desktop/agent/internal/broker/manifest.h"

namespace hv::agentd::approval {

namespace {

constexpr int64_t kDefaultSessionLimitMs = 4 * 60 * 60 * 1000;
constexpr int64_t kMaxSessionLimitMs = 24 * 60 * 60 * 1000;
// Applies to each of the three lists separately, not to their sum.
constexpr size_t kMaxListEntries = 256;
constexpr size_t kMaxPolicyIDBytes = 256;
constexpr size_t kMaxLabelBytes = 256;

// Wider than IsAdministratorMode by approved_clients and click_to_accept.
bool IsControlMode(std::string_view mode) {
  return mode == kModeAskEveryTime || mode == kModeTrustedRequesters || mode == kModeAlwaysAllow ||
         mode == kModeApprovedClients || mode == kModeClickToAccept;
}

}  // namespace

ControlAccessPolicy DefaultControlPolicy() {
  ControlAccessPolicy p;
  p.mode = kModeAskEveryTime;
  p.enabled = true;
  p.sessionLimitMs = kDefaultSessionLimitMs;
  return p;
}

bool IsAdministratorMode(std::string_view mode) {
  return mode == kModeAskEveryTime || mode == kModeTrustedRequesters || mode == kModeAlwaysAllow;
}

Status ValidateAdministratorModes(const std::map<std::string, std::string>& administrator) {
  // Returning early spares the manifest load, so a policy without administrator entries, such as
  // the default, does not depend on it.
  if (administrator.empty()) return Ok();
  const broker::Manifest manifest = HV_TRY(broker::LoadManifest());
  for (const auto& [op, mode] : administrator) {
    if (manifest.Op(op) == nullptr || !IsAdministratorMode(mode)) return ErrInvalidAdministrator;
  }
  return Ok();
}

Status ValidateControlPolicy(const ControlAccessPolicy& p) {
  HV_TRY(ValidateAdministratorModes(p.administrator));
  // The limit runs from 1 to 86400000 ms, and the default is 14400000. A file without
  // sessionLimitMs decodes to 0 and fails here.
  if (!IsControlMode(p.mode) || p.sessionLimitMs < 1 || p.sessionLimitMs > kMaxSessionLimitMs ||
      p.approved.size() > kMaxListEntries || p.blockedClients.size() > kMaxListEntries ||
      p.blockedPersons.size() > kMaxListEntries) {
    return ErrInvalidControlPolicy;
  }
  // Only always_allow needs a pairing, because its approval is decided by comparing these two ids.
  // Other modes may leave them empty, as the default does.
  if (p.mode == kModeAlwaysAllow && !(ValidControlID(p.orgId) && ValidControlID(p.machineId))) {
    return ErrInvalidControlScope;
  }
  if (!std::all_of(p.approved.begin(), p.approved.end(), ValidControlIdentity)) {
    return ErrInvalidControlIdentity;
  }
  const auto valid = [](const std::string& s) { return ValidControlID(s); };
  if (!std::all_of(p.blockedClients.begin(), p.blockedClients.end(), valid) ||
      !std::all_of(p.blockedPersons.begin(), p.blockedPersons.end(), valid)) {
    return ErrInvalidControlBlock;
  }
  return Ok();
}

bool ValidControlID(std::string_view text) {
  if (text.empty() || text.size() > kMaxPolicyIDBytes) return false;
  return std::none_of(text.begin(), text.end(), [](char c) {
    // Where char is signed, byte 0xC3 would be -61 and count as below 33; the cast makes it 195,
    // which passes.
    const auto b = static_cast<unsigned char>(c);
    // The bound of 33 also rules out the space, which is 32.
    return b < 33 || b == 127;
  });
}

bool ValidControlIdentity(const ControlIdentity& id) {
  return ValidControlID(id.orgId) && ValidControlID(id.machineId) && ValidControlID(id.clientId) &&
         ValidControlID(id.personId) && id.label.size() <= kMaxLabelBytes;
}

bool SameControlIdentity(const ControlIdentity& a, const ControlIdentity& b) {
  return a.orgId == b.orgId && a.machineId == b.machineId && a.clientId == b.clientId &&
         a.personId == b.personId;
}

ControlIdentity ControlIdentityFrom(const machine::MachineStatus& status) {
  if (!status.paired || !status.lease || status.lease->principal.Role() != wire::peer::PrincipalRole::Person)
    return {};
  const broker::Principal& who = status.lease->principal;
  // The values are matched by position and are nearly all strings, so a changed field order could
  // swap ids without an error. The empty last one is addedAt, filled in when the requester is
  // added to the trusted list.
  return ControlIdentity{status.orgId, status.machineId, who.Key(), who.id, who.label, ""};
}

}  // namespace hv::agentd::approval
