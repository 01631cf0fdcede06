/*
 * Rewrites text for three destinations, a display, a shell and XML, each in one pass over the
 * input, so characters that an escape adds are never escaped again.
 */
#include <cstdio>

#include "base/text/shell.h"
#include "base/text/text.h"
#include "base/text/xml.h"

namespace hv::text {

std::string EscapeFor(std::string_view s, const std::function<bool(char32_t)>& keep) {
  std::string out;
  out.reserve(s.size());
  char buf[16];
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    // The size tells a bad byte from a genuine U+FFFD, which takes three bytes and is left to keep
    // to decide.
    if (r.value == kRuneError && r.size == 1) {
      // Without the inner cast a negative char would widen and print as FFFFFFFF instead of FF.
      std::snprintf(buf, sizeof buf, "\\x{%02X}", static_cast<unsigned>(static_cast<unsigned char>(s[0])));
      out += buf;
    } else if (r.value == U'\\') {
      out += "\\\\";
    } else if (keep(r.value)) {
      out.append(s.substr(0, r.size));
    } else {
      std::snprintf(buf, sizeof buf, "\\u{%04X}", static_cast<unsigned>(r.value));
      out += buf;
    }
    s.remove_prefix(r.size);
  }
  return out;
}

std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  out.reserve(s.size() + 2);
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

std::string XMLEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace hv::text
