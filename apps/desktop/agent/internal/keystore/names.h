// Internal to keystore: the secret-name rule both stores apply first.
#pragma once

#include <string_view>

#include "base/error/error.h"

namespace hv::agentd::keystore::detail {

// Ok for a name of 1 to 64 characters of a-z, 0-9, ".", "_" and "-" that
// begins with a letter or digit.
Status CheckName(std::string_view name);

}  // namespace hv::agentd::keystore::detail
