// Helpers shared by the reader, the writer and the record binding; not part
// of the public API.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace hv::json::internal {

inline constexpr char32_t kReplacement = 0xFFFD;

struct Rune {
  char32_t r;
  size_t size;
};

// Decodes the UTF-8 sequence at s[i] (i < s.size()). An invalid or
// truncated sequence reads as U+FFFD of size 1, so every bad byte becomes
// one replacement character.
Rune DecodeRune(std::string_view s, size_t i);
void AppendRune(std::string& out, char32_t r);
// `s` with each invalid byte replaced by U+FFFD.
std::string ValidUTF8(std::string_view s);

// Equality under Unicode simple case folding.
bool EqualFold(std::string_view a, std::string_view b);

// Length of the JSON number literal that starts at s[i], or 0 when what
// starts there is not one. Stops at the first byte that cannot continue it.
size_t NumberLength(std::string_view s, size_t i);

inline bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace hv::json::internal
