// Forwards to base/time until the includes name it.
#pragma once

#include "base/time/time.h"

namespace hv::gofmt {
using gotime::FormatHTTPDate;
using gotime::FormatRFC3339Nano;
using gotime::FormatRFC3339NanoUTC;
using gotime::FormatRFC3339UTC;
using gotime::ParseHTTPDate;
using gotime::ParseRFC3339;
using gotime::Time;
}  // namespace hv::gofmt
