#include <utility>

#include "apps/desktop/agent/internal/dispatch/dispatch.h"
#include "apps/desktop/agent/internal/person/person.h"
#include "wire/agentd/enroll.h"
#include "wire/agentd/person.h"

namespace hv::agentd::person {

Person::Person(services::Services& services, state::State& state, Identity identity,
               std::shared_ptr<machine::Agent> agent, redact::Redactor& redactor,
               enroll::Enrolment& enrolment, controllers::Controllers& controllers, grants::Grants& grants,
               status::Publisher& status)
    : services_(services),
      state_(state),
      identity_(std::move(identity)),
      agent_(std::move(agent)),
      redactor_(redactor),
      enrolment_(enrolment),
      controllers_(controllers),
      grants_(grants),
      status_(status) {}

std::span<const dispatch::MethodRow<Person>> MethodRows() {
  using P = dispatch::ParamShape;
  namespace w = wire::agentd;
  static constexpr dispatch::MethodRow<Person> kRows[] = {
      {{w::kHello, dispatch::kOwner, P::Record}, [](auto& p, auto&, auto params) { return p.Hello(params); }},
      {{w::kPair, dispatch::kOwner, P::Record},
       [](auto& p, auto& ctx, auto params) { return p.Pair(ctx, params); }},
      {{w::kPause, dispatch::kOwnerUser, P::Ignored},
       [](auto& p, auto& ctx, auto) { return p.Pause(ctx, true); }},
      {{w::kResume, dispatch::kOwner, P::Ignored},
       [](auto& p, auto& ctx, auto) { return p.Pause(ctx, false); }},
      {{w::kStopLease, dispatch::kOwnerUser, P::Ignored},
       [](auto& p, auto& ctx, auto) { return p.StopLease(ctx); }},
      {{w::kUnpair, dispatch::kOwnerUser, P::Ignored},
       [](auto& p, auto& ctx, auto) { return p.Unpair(ctx); }},
      {{w::kShutdown, dispatch::kOwnerUser, P::Ignored}, [](auto& p, auto&, auto) { return p.Shutdown(); }},
  };
  return kRows;
}

}  // namespace hv::agentd::person
