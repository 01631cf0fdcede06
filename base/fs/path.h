// Slash-separated path names, lexically as Go's path/filepath handles them
// on Unix, plus the few that ask the file system (Abs, RealPath).
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error/error.h"

namespace hv::fs {

// The shortest equivalent name: repeated slashes, "." elements and ".."
// after a name removed; ".." at the root dropped; "" becomes ".".
std::string Clean(std::string_view path);

// The non-empty parts joined with "/" and cleaned; "" if all are empty.
std::string Join(std::initializer_list<std::string_view> parts);
template <class... Parts>
std::string Join(const Parts&... parts) {
  return Join({std::string_view(parts)...});
}

// The last element, trailing slashes ignored: "/" for "/", "." for "".
std::string Base(std::string_view path);
// All but the last element, cleaned: "." when there is no slash.
std::string Dir(std::string_view path);
bool IsAbs(std::string_view path);

// The cleaned absolute form, relative names taken from the current folder.
Result<std::string> Abs(std::string_view path);

// The absolute path with every symbolic link resolved, where the tail of
// the path need not exist: the longest existing prefix is resolved and the
// rest appended. Only a missing element ends the resolution; other
// failures (a file in the middle, a loop, no permission) are errors.
Result<std::string> RealPath(std::string_view path);

// A relative name that Joins with base to give target, worked out
// lexically; fails when it would need to know the current folder.
Result<std::string> Rel(std::string_view base, std::string_view target);

}  // namespace hv::fs
