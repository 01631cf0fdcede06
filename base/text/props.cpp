/*
 * Sorts code points into blank and printable, trims and splits text by the first test, and joins
 * strings. TrimSpace and Fields decode one code point at a time and ask IsSpace about it. What
 * they return are views into the caller's text, which must outlive them. IsPrint settles ASCII
 * directly and looks up the rest in a table of exceptions.
 */
#include "base/text/ranges.h"
#include "base/text/text.h"

namespace hv::text {
namespace {

using detail::Range;

// Code points above ASCII that are not printable: controls, no-break and
// other non-ASCII spaces, line and paragraph separators, format characters,
// surrogates, private use and the unassigned stretches that matter here.
constexpr Range kNotPrint[] = {
    {0x0080, 0x00A0}, {0x00AD, 0x00AD}, {0x0378, 0x0379}, {0x0380, 0x0383}, {0x038B, 0x038B},
    {0x038D, 0x038D}, {0x03A2, 0x03A2}, {0x0530, 0x0530}, {0x0557, 0x0558}, {0x058B, 0x058C},
    {0x0590, 0x0590}, {0x05C8, 0x05CF}, {0x05EB, 0x05EE}, {0x05F5, 0x0605}, {0x061C, 0x061C},
    {0x06DD, 0x06DD}, {0x070E, 0x070F}, {0x0890, 0x0891}, {0x08E2, 0x08E2}, {0x1680, 0x1680},
    {0x180E, 0x180E}, {0x2000, 0x200F}, {0x2028, 0x202F}, {0x205F, 0x206F}, {0x3000, 0x3000},
    {0xD800, 0xF8FF}, {0xFDD0, 0xFDEF}, {0xFEFF, 0xFEFF}, {0xFFF0, 0xFFFB}, {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
    {0x2FA20, 0x2FFFF}, {0x3134B, 0x3134F}, {0x323B0, 0xE00FF}, {0xE01F0, 0x10FFFF},
};
// InRanges does a binary search, so an entry out of order or overlapping would give wrong answers;
// here it stops the build.
static_assert(detail::SortedRanges(kNotPrint));

}  // namespace

bool IsSpace(char32_t r) {
  if (r <= 0xFF) {
    switch (r) {
      case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
        return true;
      default:
        return false;
    }
  }
  return r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F ||
         r == 0x205F || r == 0x3000;
}

std::string_view TrimSpace(std::string_view s) {
  // A bad byte decodes as U+FFFD, which is no space, so trimming stops there and keeps it.
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    if (!IsSpace(r.value)) break;
    s.remove_prefix(r.size);
  }
  while (!s.empty()) {
    Rune r = DecodeLastRune(s);
    if (!IsSpace(r.value)) break;
    s.remove_suffix(r.size);
  }
  return s;
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  bool inField = false;
  size_t i = 0;
  while (i < s.size()) {
    Rune r = DecodeRune(s.substr(i));
    bool space = IsSpace(r.value);
    if (space && inField) out.push_back(s.substr(start, i - start));
    if (!space && !inField) start = i;
    inField = !space;
    i += r.size;
  }
  // A field is stored when a blank follows it, so one that runs to the end is still open here: in
  // "a b" the loop stores "a" and this line stores "b".
  if (inField) out.push_back(s.substr(start));
  return out;
}

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if ((r & 0xFFFE) == 0xFFFE) return false;  // the last two code points of every plane
  // The table ends at U+10FFFF, so without the first test a larger value such as 0x110000 would
  // match no range and pass as printable.
  return r <= kMaxRune && !detail::InRanges(kNotPrint, r);
}

std::string Join(const std::vector<std::string>& elems, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < elems.size(); ++i) {
    if (i > 0) out += sep;
    out += elems[i];
  }
  return out;
}

}  // namespace hv::text
