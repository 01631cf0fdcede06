// The privacy permission methods: permissions.status and
// permissions.request, answered through the bridge to Havelo Remote.
#pragma once

#include "apps/desktop/agent/internal/permissions/permissions.h"
#include "base/error/error.h"

namespace hv::agentd::dispatch {
class Dispatcher;
}

namespace hv::agentd::permissions {

// Registers both methods on `d`, answered through `bridge`; with no bridge
// they answer helper_unavailable.
Status RegisterMethods(dispatch::Dispatcher& d, const Bridge& bridge);

}  // namespace hv::agentd::permissions
