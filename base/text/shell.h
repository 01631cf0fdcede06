// Words for a POSIX shell.
#pragma once

#include <string>
#include <string_view>

namespace hv::text {

// ShellQuote makes `s` one word of a POSIX shell, taken literally: it goes
// inside single quotes, and each single quote in it becomes '\'' (close,
// an escaped quote, open again). "it's" becomes 'it'\''s'.
std::string ShellQuote(std::string_view s);

}  // namespace hv::text
