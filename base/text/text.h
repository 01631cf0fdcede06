// UTF-8 and Unicode helpers with Go's semantics: a bad byte decodes as
// U+FFFD of width 1, counts as one code point, and is never split.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace hv::text {

inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

// One decoded code point and the number of bytes it took.
struct Rune {
  char32_t value = kRuneError;
  size_t size = 0;
};

// DecodeRune decodes the first code point of s: {U+FFFD, 0} for an empty
// string, {U+FFFD, 1} for a bad byte (overlong, surrogate, out of range,
// truncated or stray continuation byte).
Rune DecodeRune(std::string_view s);
// DecodeLastRune decodes the last code point of s, with the same rules.
Rune DecodeLastRune(std::string_view s);
// ValidRune: within range and not a surrogate.
bool ValidRune(char32_t r);
// AppendRune appends the UTF-8 form of r (U+FFFD when r is not valid).
void AppendRune(std::string& out, char32_t r);
std::string EncodeRune(char32_t r);
// DecodeRunes decodes all of s; each bad byte becomes one U+FFFD.
std::u32string DecodeRunes(std::string_view s);

bool ValidUTF8(std::string_view s);
// RuneCount counts code points; each bad byte counts as one.
size_t RuneCount(std::string_view s);
// CutRunes keeps the first n code points (bad bytes count as one each).
std::string_view CutRunes(std::string_view s, size_t n);
// CutBytes keeps at most n bytes without splitting a code point.
std::string_view CutBytes(std::string_view s, size_t n);
// CutBytesRaw keeps at most n bytes, wherever that falls.
std::string_view CutBytesRaw(std::string_view s, size_t n);
// ToValidUTF8 replaces each run of bad bytes with one U+FFFD.
std::string ToValidUTF8(std::string_view s);

// Simple (one code point to one code point) case mapping. The string forms
// also turn every bad byte into U+FFFD, as Go's strings.ToLower does for
// text that is not plain ASCII.
char32_t ToLower(char32_t r);
char32_t ToUpper(char32_t r);
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// EqualFold compares under simple case folding: "K" matches the Kelvin sign
// U+212A, "s" matches the long s U+017F; dotted and dotless i stay apart.
bool EqualFold(std::string_view a, std::string_view b);

// IsSpace is Go's unicode.IsSpace.
bool IsSpace(char32_t r);
// TrimSpace drops leading and trailing IsSpace code points.
std::string_view TrimSpace(std::string_view s);
// Fields splits s around runs of IsSpace code points; no empty fields.
std::vector<std::string_view> Fields(std::string_view s);
// Join puts sep between the elements, as Go's strings.Join.
std::string Join(const std::vector<std::string>& elems, std::string_view sep);

// IsPrint: letters, marks, numbers, punctuation, symbols and the ASCII
// space. Controls, format characters, other spaces, surrogates, private
// use, noncharacters and the unassigned planes are not printable.
bool IsPrint(char32_t r);

// Terminal column width: 2 for East Asian wide and fullwidth characters,
// 0 for combining marks, zero-width characters and controls, 1 otherwise.
int RuneWidth(char32_t r);
// StringWidth sums RuneWidth; a bad byte is one column (it shows as U+FFFD).
size_t StringWidth(std::string_view s);

// Text that another party chose, made safe to show: walks `s` one UTF-8
// sequence at a time; a byte that begins no valid sequence becomes \x{FF},
// a backslash two backslashes, a character that `keep` accepts itself, and
// any other character \u{1F600} (upper-case, at least four digits).
std::string EscapeFor(std::string_view s, const std::function<bool(char32_t)>& keep);

}  // namespace hv::text
