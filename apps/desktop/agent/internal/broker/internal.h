// Package-private helpers of the broker.
#pragma once

#include <string>
#include <string_view>

#include "base/error/error.h"

namespace hv::agentd::broker {

// Standard padded base64 with carriage returns and line feeds skipped.
Result<std::string> DecodeStdBase64(std::string_view value);

}  // namespace hv::agentd::broker
