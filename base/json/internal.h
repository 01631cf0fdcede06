// Helpers shared by the reader, the writer and the record binding; not part
// of the public API.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace hv::json::internal {

// `s` with each bad UTF-8 byte replaced by its own U+FFFD, as Go's decoder
// reads string literals.
std::string ReplaceBadBytes(std::string_view s);

// Whether every byte of `s` is below 0x80.
bool IsASCII(std::string_view s);

// Length of the JSON number literal that starts at s[i], or 0 when what
// starts there is not one. Stops at the first byte that cannot continue it.
size_t NumberLength(std::string_view s, size_t i);

inline bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace hv::json::internal
