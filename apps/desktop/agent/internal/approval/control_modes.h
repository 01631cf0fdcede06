// The holder of the control access policy: one per daemon process, kept
// in control-access.json and changed only through Configure. The approval
// of remote control asks it, under its lock, whether a requester is
// approved automatically.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "apps/desktop/agent/internal/approval/control_policy.h"
#include "apps/desktop/agent/internal/controllers/blocks.h"
#include "base/error/error.h"

namespace hv::agentd::approval {

class HostControlModes;

// More than the largest valid policy takes (three lists of 256 entries).
inline constexpr size_t kMaxControlAccessFile = 4 << 20;

// Loads the holder from `path` (empty: the policy lives in memory only).
// A missing file, content that does not decode, and a policy that fails
// ValidateControlPolicy all leave the default policy, silently. Any other
// read failure is returned: the daemon must not start with a policy it
// cannot see. That includes a file that is not a regular one, a symbolic
// link as its last component, and one larger than kMaxControlAccessFile.
Result<std::unique_ptr<HostControlModes>> NewHostControlModes(std::string path);

class HostControlModes {
 public:
  HostControlModes(const HostControlModes&) = delete;
  HostControlModes& operator=(const HostControlModes&) = delete;

  // Validates `p`, then raises the revision and suspends automatic approval
  // before writing the file. When the write fails its error is returned,
  // the old policy stays and approval stays suspended until a later change
  // is written; otherwise `p` is installed and approval resumes.
  Status Configure(const ControlAccessPolicy& p);

  // A copy of the current policy.
  ControlAccessPolicy Snapshot() const;

  // Ends the remote-control sessions of the controller `kind`:`id` (and of
  // the person `id` when kind is "user"). No session is ever admitted in
  // this system, so there is nothing to end.
  void EndController(std::string_view kind, std::string_view id, std::string_view reason);

  // Installs the person's block list as the controllers publish it; it is
  // read without any lock of theirs and must outlive the holder. Until
  // then only the policy's own entries block.
  void BindBlocks(const controllers::BlockView& persons);

  // The holder's lock, for the callers of the *Locked members.
  [[nodiscard]] std::unique_lock<std::mutex> Lock() const { return std::unique_lock<std::mutex>(mu_); }

  // Whether `who` is approved without asking: the policy is enabled and
  // not suspended, `who` is a valid identity blocked neither by the
  // policy's own entries nor by the person's list as last published, and
  // the mode approves it.
  bool AutoAllowsLocked(const ControlIdentity& who) const;

  // 1 at creation, raised by every change, also one whose write failed.
  uint64_t RevisionLocked() const { return revision_; }
  // The current policy, and whether automatic approval is suspended
  // because the last change was not written; read with the lock held.
  const ControlAccessPolicy& PolicyLocked() const { return policy_; }
  bool SuspendedLocked() const { return suspended_; }

 private:
  friend Result<std::unique_ptr<HostControlModes>> NewHostControlModes(std::string path);
  explicit HostControlModes(std::string path);
  Status SaveLocked(const ControlAccessPolicy& p) const;

  const std::string path_;

  mutable std::mutex mu_;
  ControlAccessPolicy policy_;
  uint64_t revision_ = 1;
  bool suspended_ = false;  // set while a change is not yet written
  const controllers::BlockView* persons_ = nullptr;  // unset until bound
};

}  // namespace hv::agentd::approval
