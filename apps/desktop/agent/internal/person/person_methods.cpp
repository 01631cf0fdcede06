#include <utility>

#include "apps/desktop/agent/internal/dispatch/dispatch.h"
#include "apps/desktop/agent/internal/person/person.h"
#include "wire/agentd/enroll.h"
#include "wire/agentd/person.h"

namespace hv::agentd::person {

Person::Person(services::Services& services, state::State& state, Identity identity,
               std::shared_ptr<machine::Agent> agent, redact::Redactor& redactor,
               enroll::Enrolment& enrolment, controllers::Controllers& controllers, grants::Grants& grants,
               Hooks hooks)
    : services_(services),
      state_(state),
      identity_(std::move(identity)),
      agent_(std::move(agent)),
      redactor_(redactor),
      enrolment_(enrolment),
      controllers_(controllers),
      grants_(grants),
      hooks_(std::move(hooks)) {}

Status RegisterMethods(dispatch::Dispatcher& d, Person* p) {
  using P = dispatch::ParamShape;
  namespace w = wire::agentd;
  HV_TRY(d.Register(
      {w::kHello, dispatch::kOwner, P::Record},
      [p](const rt::ContextPtr&, const ipc::Peer&, std::string_view params) { return p->Hello(params); }));
  HV_TRY(d.Register({w::kPair, dispatch::kOwner, P::Record},
                    [p](const rt::ContextPtr& ctx, const ipc::Peer&, std::string_view params) {
                      return p->Pair(ctx, params);
                    }));
  HV_TRY(d.Register(
      {w::kPause, dispatch::kOwnerUser, P::Ignored},
      [p](const rt::ContextPtr& ctx, const ipc::Peer&, std::string_view) { return p->Pause(ctx, true); }));
  HV_TRY(d.Register(
      {w::kResume, dispatch::kOwner, P::Ignored},
      [p](const rt::ContextPtr& ctx, const ipc::Peer&, std::string_view) { return p->Pause(ctx, false); }));
  HV_TRY(d.Register(
      {w::kStopLease, dispatch::kOwnerUser, P::Ignored},
      [p](const rt::ContextPtr& ctx, const ipc::Peer&, std::string_view) { return p->StopLease(ctx); }));
  HV_TRY(d.Register(
      {w::kUnpair, dispatch::kOwnerUser, P::Ignored},
      [p](const rt::ContextPtr& ctx, const ipc::Peer&, std::string_view) { return p->Unpair(ctx); }));
  return d.Register({w::kShutdown, dispatch::kOwnerUser, P::Ignored},
                    [p](const rt::ContextPtr&, const ipc::Peer&, std::string_view) { return p->Shutdown(); });
}

}  // namespace hv::agentd::person
