// Regular-expression helpers: quiet compilation, quoting, and the two
// negative builders the presets need because RE2 has no look-ahead.
#include <re2/re2.h>

#include "tools/havelo-machine/internal/policy/internal.h"

namespace hv::machine::policy {

Result<std::unique_ptr<re2::RE2>> CompilePattern(std::string_view pattern) {
  RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_unique<re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
  if (!re->ok()) return Error(re->error());
  return re;
}

bool MatchesIn(const re2::RE2& re, std::string_view text) {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

std::string Concat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out += p;
  return out;
}

std::string QuoteMeta(std::string_view s) {
  static constexpr std::string_view kSpecial = "\\.+*?()|[]{}^$";
  std::string out;
  out.reserve(s.size() * 2);
  for (char c : s) {
    if (kSpecial.find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string classEscape(char c) {
  static constexpr std::string_view kSpecial = "\\]^-[";
  std::string out;
  if (kSpecial.find(c) != std::string_view::npos) out.push_back('\\');
  out.push_back(c);
  return out;
}

namespace {

// The alternatives of notStartingWith, joined by "|": at each position the
// text so far agrees with `s` and then differs or ends.
std::string NotStartingWithAlternatives(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i > 0) out += '|';
    out += QuoteMeta(s.substr(0, i));
    out += "(?:[^";
    out += classEscape(s[i]);
    out += "]|$)";
  }
  return out;
}

}  // namespace

std::string notStartingWith(std::string_view s) { return "(?:" + NotStartingWithAlternatives(s) + ")"; }

std::string notExactly(std::string_view s) {
  return "(?:" + NotStartingWithAlternatives(s) + "|" + QuoteMeta(s) + "\\S)";
}

}  // namespace hv::machine::policy
