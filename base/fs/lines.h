// Bounded line scanning: every line of an input, none longer than a cap,
// so a file without line feeds cannot make a reader hold it whole.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "base/error/error.h"

namespace hv::fs {

// What a scan fails with when a line is longer than its cap.
inline const Sentinel ErrLineTooLong{"line too long"};

// Reads up to `n` bytes into `buf`; 0 at the end of the input.
using ReadFn = std::function<Result<size_t>(char* buf, size_t n)>;
// Gets each line without its line feed; `terminated` is false only for a
// last line that had none (a torn write). Returning an error stops the
// scan with it.
using LineFn = std::function<Status(std::string_view line, bool terminated)>;

// Feeds every line of the input to `onLine`. A line longer than maxLine
// bytes fails with ErrLineTooLong, a read failure with its error, each
// after the lines before it were delivered.
Status ScanLines(const ReadFn& read, size_t maxLine, const LineFn& onLine);

// The same for an open file, whose read errors name path.
Status ScanLines(int fd, std::string_view path, size_t maxLine, const LineFn& onLine);

// The reader of an open file, whose errors name path.
ReadFn ReadOf(int fd, std::string path);
// Passes on what `read` gives, up to maxBytes bytes in all, and fails with
// ErrTooLarge ("read <path>: file exceeds <maxBytes> bytes") once there is
// more; a scan still gets every line that ends within the cap.
ReadFn ReadAtMost(ReadFn read, std::string path, size_t maxBytes);

}  // namespace hv::fs
