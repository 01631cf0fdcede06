/*
 * Binds the enrolment methods and shutdown to the host by name on its dispatcher. The begin
 * handlers drop the request's parameters, while the complete handlers pass them on undecoded for
 * the host method to check.
 */
#include "apps/desktop/agent/internal/host/dispatch.h"
#include "apps/desktop/agent/internal/host/host.h"

namespace hv::agentd::host {

// HV_TRY returns at the first name that fails to register, leaving the earlier ones bound. The
// handlers hold a plain this, so the host must outlive every call the dispatcher makes.
Status Host::RegisterEnrollMethods() {
  HV_TRY(dispatcher_->Register("enroll.begin", [this](const rt::ContextPtr& ctx, const ipc::Peer&,
                                                      std::string_view) { return EnrollBegin(ctx); }));
  HV_TRY(dispatcher_->Register("enroll.complete",
                               [this](const rt::ContextPtr& ctx, const ipc::Peer&, std::string_view params) {
                                 return EnrollComplete(ctx, params);
                               }));
  HV_TRY(dispatcher_->Register("enroll.add.begin", [this](const rt::ContextPtr& ctx, const ipc::Peer&,
                                                          std::string_view) { return EnrollAddBegin(ctx); }));
  HV_TRY(dispatcher_->Register("enroll.add.complete",
                               [this](const rt::ContextPtr& ctx, const ipc::Peer&, std::string_view params) {
                                 return EnrollAddComplete(ctx, params);
                               }));
  HV_TRY(dispatcher_->Register("shutdown", [this](const rt::ContextPtr&, const ipc::Peer&, std::string_view) {
    return ShutdownMethod();
  }));
  return Ok();
}

}  // namespace hv::agentd::host
