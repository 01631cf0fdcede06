/*
 * Builds quoted, escaped forms of strings and single runes. Quote and QuoteASCII share one loop
 * that decodes a rune at a time and passes it on to be copied, given a backslash or escaped;
 * QuoteRune sends its one rune through the same step. QuoteTimeText works on bytes instead and
 * follows its own simpler rules for error messages.
 */
#include <cstdint>

#include "base/fmt/fmt.h"
#include "base/fmt/time_text.h"
#include "base/text/text.h"

namespace hv::gofmt {
namespace {

constexpr const char* kHex = "0123456789abcdef";

void AppendHexByte(std::string& out, unsigned char c) {
  out += "\\x";
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

void AppendEscaped(std::string& out, char32_t r) {
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < ' ' || r == 0x7F) {
    AppendHexByte(out, static_cast<unsigned char>(r));
  } else if (r < 0x10000) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(r >> shift) & 15]);
  } else {
    out += "\\U";
    for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kHex[(r >> shift) & 15]);
  }
}

// One rune inside quotes: itself when printable (and ASCII if asked),
// a backslash before the quote character and the backslash, else escaped.
void AppendQuotedRune(std::string& out, char32_t r, std::string_view raw, char quote, bool asciiOnly) {
  // Just the enclosing quote character needs a backslash, so an apostrophe inside double quotes
  // stays bare.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
  } else if (asciiOnly ? (r < 0x7F && text::IsPrint(r)) : text::IsPrint(r)) {
    out.append(raw);
  } else {
    AppendEscaped(out, r);
  }
}

std::string QuoteWith(std::string_view s, bool asciiOnly) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    text::Rune r = text::DecodeRune(s.substr(i));
    // Size 1 marks a byte that did not decode. A genuine U+FFFD in the text is three bytes long
    // and takes the other branch.
    if (r.size == 1 && r.value == text::kRuneError) {
      AppendHexByte(out, static_cast<unsigned char>(s[i]));
    } else {
      AppendQuotedRune(out, r.value, s.substr(i, r.size), '"', asciiOnly);
    }
    i += r.size;
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::string Quote(std::string_view s) { return QuoteWith(s, false); }
std::string QuoteASCII(std::string_view s) { return QuoteWith(s, true); }

std::string QuoteRune(char32_t r) {
  // Replaced before encoding, so the value tested and the bytes appended belong to the same rune.
  if (!text::ValidRune(r)) r = text::kRuneError;
  std::string out = "'";
  AppendQuotedRune(out, r, text::EncodeRune(r), '\'', false);
  out.push_back('\'');
  return out;
}

namespace detail {

std::string QuoteTimeText(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  // Works per byte, so "é" becomes \xc3\xa9 and a newline \x0a, unlike in Quote.
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c < ' ' || c >= 0x80) {
      // Controls and every byte of a non-ASCII rune (or a bad byte).
      AppendHexByte(out, c);
      continue;
    }
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(ch);
  }
  out.push_back('"');
  return out;
}

}  // namespace detail
}  // namespace hv::gofmt
