// The privacy permission methods: permissions.status and
// permissions.request, answered through the bridge to Havelo Remote.
#pragma once

#include <span>

#include "apps/desktop/agent/internal/permissions/permissions.h"

namespace hv::agentd::dispatch {
template <class T>
struct MethodRow;
}

namespace hv::agentd::permissions {

// The rows of both methods, answered through a Bridge; with an empty one
// they answer helper_unavailable.
std::span<const dispatch::MethodRow<const Bridge>> MethodRows();

}  // namespace hv::agentd::permissions
