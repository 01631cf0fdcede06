// Every method the daemon answers, in the order it publishes them
// (`havelo-agentd methods`). The daemon's dispatcher refuses to start
// unless each is registered exactly once.
#pragma once

#include <array>
#include <string_view>

#include "wire/agentd/agent.h"
#include "wire/agentd/control.h"
#include "wire/agentd/enroll.h"
#include "wire/agentd/grants.h"
#include "wire/agentd/permissions.h"
#include "wire/agentd/person.h"
#include "wire/agentd/storage.h"

namespace hv::wire::agentd {

inline constexpr std::array<std::string_view, 30> kMethods{
    kHello,
    kStatus,
    kPair,
    kUnpair,
    kPause,
    kResume,
    kStopLease,
    kGrantsAdd,
    kGrantsRevoke,
    kAuditTail,
    kDiagExport,
    kGateState,
    kElevateRequest,
    kShutdown,
    kEnrollBegin,
    kEnrollComplete,
    kEnrollAddBegin,
    kEnrollAddComplete,
    kBrowserPairSign,
    kPresenceProve,
    kStorageUnlock,
    kPermissionsStatus,
    kPermissionsRequest,
    kConsentConfigure,
    kControlCheck,
    kControlRespond,
    kDevicesList,
    kPrincipalsBlock,
    kPrincipalsUnblock,
    kControlPolicy,
};

}  // namespace hv::wire::agentd
