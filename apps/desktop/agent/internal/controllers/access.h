// What the controllers need of the control access policy: its approvals
// are built after the controllers and connected to them with
// Controllers::BindAccess.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "apps/desktop/agent/internal/broker/broker.h"
#include "apps/desktop/agent/internal/controllers/blocks.h"
#include "apps/desktop/agent/internal/machine/records.h"
#include "base/error/error.h"
#include "base/rt/context.h"

namespace hv::agentd::controllers {

// Every member may be called from any task, with no lock of the
// controllers held.
class ControlAccess {
 public:
  virtual ~ControlAccess() = default;

  // The controllers the policy blocks.
  virtual BlockList PolicyBlocks() = 0;
  // Ends the control access of the controller `kind`:`id` that the policy
  // granted, for `reason`.
  virtual void EndController(std::string_view kind, std::string_view id, std::string_view reason) = 0;
  // The operations an administrator mode admits for the agent of `status`.
  virtual std::map<std::string, bool> AdministratorAdmission(const machine::MachineStatus& status) = 0;
  // The broker's hook before an operation an administrator mode admitted.
  virtual Status AnnounceAdministrator(const rt::ContextPtr& ctx, const broker::Request& req,
                                       const broker::HostState& state) = 0;
};

}  // namespace hv::agentd::controllers
