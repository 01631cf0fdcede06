// Which service URLs the daemon hands to the machine agent.
#pragma once

#include <string_view>

#include "base/error/error.h"

namespace hv::agentd::enroll {

inline constexpr const char* kInvalidServerURL = "invalid server URL";
inline constexpr const char* kServerURLNotHTTPS =
    "the server URL must be https (plain http is accepted only for localhost)";

// Ok for an https URL, or plain http to exactly localhost, 127.0.0.1 or ::1
// on any port. A text that is no URL with a host, or that names a user,
// fails with kInvalidServerURL; any other scheme or host with
// kServerURLNotHTTPS. The scheme is compared in lower case, the host as
// written.
Status CheckAPIURL(std::string_view text);

}  // namespace hv::agentd::enroll
