// Reading audit files line by line with the reader's line limit, shared by
// Open and Verify.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "base/error/error.h"

namespace hv::machine::audit::detail {

// Reads up to `n` bytes into `buf`; 0 at the end of the input.
using ReadFn = std::function<Result<size_t>(char* buf, size_t n)>;
// Gets each line without its line feed; `terminated` is false only for a
// last line that had none. Returning an error stops the scan with it.
using LineFn = std::function<Status(std::string_view line, bool terminated)>;

// Feeds every line of the input to `onLine`. A line longer than
// kMaxLineBytes or a read failure ends the scan with an error, after the
// lines before it were delivered.
Status ScanLines(const ReadFn& read, const LineFn& onLine);

}  // namespace hv::machine::audit::detail
