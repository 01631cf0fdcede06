/*
 * Keeps the control access policy in memory, backed by a file, with one mutex over policy,
 * revision and suspension. A change is validated, written and only then installed, so a failed
 * write leaves the old policy in place. The members ending in Locked take no lock themselves,
 * which lets a caller combine several reads under a single hold of Lock.
 */
#include "apps/desktop/agent/internal/approval/control_modes.h"

#include <algorithm>
#include <utility>

#include "apps/desktop/agent/internal/approval/blocks.h"
#include "apps/desktop/agent/internal/keystore/keystore.h"
#include "base/fs/fs.h"
#include "base/json/record.h"

namespace hv::agentd::approval {

Result<std::unique_ptr<HostControlModes>> NewHostControlModes(std::string path) {
  std::unique_ptr<HostControlModes> h(new HostControlModes(std::move(path)));
  if (h->path_.empty()) return h;
  auto content = fs::ReadRegularNoFollow(h->path_, kMaxControlAccessFile);
  if (!content) {
    if (fs::IsNotExist(content.error())) return h;
    return content.error();
  }
  // Decoded into a zero record: a key left out stays zero, not the
  // default's value, and so usually makes the file invalid.
  ControlAccessPolicy p;
  if (json::DecodeInto(*content, p) && ValidateControlPolicy(p)) h->policy_ = std::move(p);
  return h;
}

HostControlModes::HostControlModes(std::string path)
    : path_(std::move(path)), policy_(DefaultControlPolicy()) {}

Status HostControlModes::SaveLocked(const ControlAccessPolicy& p) const {
  if (path_.empty()) return Ok();
  return keystore::WriteFileAtomic(path_, json::Encode(p), 0600);
}

Status HostControlModes::Configure(const ControlAccessPolicy& p) {
  // A policy refused here changes nothing: the revision stays and automatic approval is not
  // suspended.
  HV_TRY(ValidateControlPolicy(p));
  std::lock_guard<std::mutex> lock(mu_);
  // These two steps come before the write so that they survive its failure. From revision 4, a
  // failed write leaves 5 and suspended; the next successful change gives 6 and clears the
  // suspension.
  revision_++;
  suspended_ = true;
  HV_TRY(SaveLocked(p));
  policy_ = p;
  suspended_ = false;
  return Ok();
}

ControlAccessPolicy HostControlModes::Snapshot() const {
  std::lock_guard<std::mutex> lock(mu_);
  return policy_;
}

void HostControlModes::EndController(std::string_view, std::string_view, std::string_view) {}

void HostControlModes::BindBlocks(const controllers::BlockView& persons) {
  std::lock_guard<std::mutex> lock(mu_);
  persons_ = &persons;
}

bool HostControlModes::AutoAllowsLocked(const ControlIdentity& who) const {
  if (!policy_.enabled || suspended_ || !ValidControlIdentity(who)) return false;
  if (!ControlIdentityBlockedBy(policy_, persons_, who)) return false;
  const std::string& mode = policy_.mode;
  // This mode covers only the pairing the policy names, so a requester under another organization
  // or machine is not approved by it.
  if (mode == kModeAlwaysAllow) return who.orgId == policy_.orgId && who.machineId == policy_.machineId;
  if (mode == kModeTrustedRequesters || mode == kModeApprovedClients) {
    return std::any_of(policy_.approved.begin(), policy_.approved.end(),
                       [&](const ControlIdentity& a) { return SameControlIdentity(a, who); });
  }
  // The modes ask_every_time and click_to_accept end here, so the person is asked.
  return false;
}

}  // namespace hv::agentd::approval
