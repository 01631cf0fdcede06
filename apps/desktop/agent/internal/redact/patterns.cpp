#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <memory>
#include <string_view>

#include "apps/desktop/agent/internal/redact/internal.h"
#include "apps/desktop/agent/internal/redact/redact.h"
#include "base/text/text.h"
#include "config/settings.h"

namespace hv::agentd::redact {

namespace {

std::string ServiceTokenExpr() {
  std::string alternatives;
  for (const char* prefix : {settings::kPairingCodePrefix, settings::kEnrollSecretPrefix,
                             settings::kMachineTokenPrefix, settings::kUserTokenPrefix}) {
    if (!alternatives.empty()) alternatives += "|";
    alternatives += RE2::QuoteMeta(prefix);
  }
  return R"(\b(?:)" + alternatives + R"()[A-Za-z0-9_-]{8,})";
}

// RE2 writes the first group as \1 in a rewrite.
std::string RE2Rewrite(const std::string& replacement) {
  std::string out;
  for (size_t i = 0; i < replacement.size();) {
    if (replacement.compare(i, 4, "${1}") == 0) {
      out += "\\1";
      i += 4;
    } else {
      if (replacement[i] == '\\') out += '\\';
      out += replacement[i++];
    }
  }
  return out;
}

// The key-value rule, last in the table.
constexpr size_t kKeyValueRule = 4;

bool FileNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

bool LowerWord(std::string_view word) {
  return !word.empty() && std::all_of(word.begin(), word.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// A key that ends the last component of a path, followed by ": " and a
// lower-case word, names a file in an error ("open /x/ipc.token: is a
// directory"), not a secret: masking the word would leave the error
// unreadable. `key` is the rule's first group (the key and its
// separator), `at` where it begins in `text`, `value` the second group.
bool NamesAFile(std::string_view text, size_t at, std::string_view key, std::string_view value) {
  if (key.size() < 3 || key.substr(key.size() - 2) != ": " || !FileNameChar(key[key.size() - 3]) ||
      key[0] == '"') {
    return false;
  }
  size_t i = at;
  while (i > 0 && FileNameChar(text[i - 1])) i--;
  return i > 0 && text[i - 1] == '/' && LowerWord(value);
}

// The key-value rule's global replace, leaving the matches that name a
// file as they are.
void ReplaceKeyValues(std::string& text, const RE2& rule, const std::string& rewrite) {
  re2::StringPiece groups[3];
  std::string out;
  size_t copied = 0;
  size_t pos = 0;
  while (pos < text.size() && rule.Match(text, pos, text.size(), RE2::UNANCHORED, groups, 3)) {
    const size_t begin = static_cast<size_t>(groups[0].data() - text.data());
    const size_t end = begin + groups[0].size();
    if (!NamesAFile(text, begin, groups[1], groups[2])) {
      out.append(text, copied, begin - copied);
      rule.Rewrite(&out, rewrite, groups, 3);
      copied = end;
    }
    pos = end;
  }
  if (copied == 0) return;
  out.append(text, copied, std::string::npos);
  text = std::move(out);
}

// The rules compiled for one encoding, with a set of all of them that
// finds in one pass whether any rule matches: most lines hold no secret,
// and a text no rule matches is left as it is by every rule.
struct Compiled {
  explicit Compiled(RE2::Options::Encoding encoding) : any(Options(encoding), RE2::UNANCHORED) {
    for (const Pattern& p : Patterns()) {
      rules.push_back(std::make_unique<RE2>(p.expr, Options(encoding)));
      rewrites.push_back(RE2Rewrite(p.replacement));
      any.Add(p.expr, nullptr);
    }
    any.Compile();
  }

  static RE2::Options Options(RE2::Options::Encoding encoding) {
    RE2::Options opts;
    opts.set_encoding(encoding);
    return opts;
  }

  void Apply(std::string& text) const {
    if (!any.Match(text, nullptr)) return;
    for (size_t i = 0; i < rules.size(); i++) {
      if (i == kKeyValueRule) {
        ReplaceKeyValues(text, *rules[i], rewrites[i]);
      } else {
        RE2::GlobalReplace(&text, *rules[i], rewrites[i]);
      }
    }
  }

  std::vector<std::unique_ptr<RE2>> rules;
  std::vector<std::string> rewrites;
  RE2::Set any;
};

// Compiled once: String runs on every log line and audit field. Text that
// is not valid UTF-8 is matched byte by byte, because in RE2's UTF-8 mode
// no character class matches an invalid byte and a secret holding one
// would stay partly visible; every class of the table is ASCII, so both
// modes read a text alike.
const Compiled& ForText(std::string_view text) {
  static const Compiled utf8(RE2::Options::EncodingUTF8);
  static const Compiled bytes(RE2::Options::EncodingLatin1);
  return text::ValidUTF8(text) ? utf8 : bytes;
}

}  // namespace

const std::vector<Pattern>& Patterns() {
  static const std::vector<Pattern> patterns = {
      {R"(-----BEGIN [A-Z ]*PRIVATE KEY-----[\s\S]*?-----END [A-Z ]*PRIVATE KEY-----)", std::string(kMarker)},
      {R"((?i)\b(bearer|machine|basic|token)\s+[A-Za-z0-9._~+/=-]{8,})", "${1} " + std::string(kMarker)},
      {ServiceTokenExpr(), std::string(kMarker)},
      {R"(eyJ[A-Za-z0-9_-]{4,}\.[A-Za-z0-9_-]{4,}\.[A-Za-z0-9_-]{4,})", std::string(kMarker)},
      {R"re((?i)("?(?:password|passwd|pwd|secret|token|credential|api[_-]?key|access[_-]?key|private[_-]?key|grant|authorization|cookie)"?\s*[:=]\s*"?)([^\s"',}&]{1,}))re",
       "${1}" + std::string(kMarker)},
  };
  return patterns;
}

namespace detail {

void ApplyPatterns(std::string& text) { ForText(text).Apply(text); }

}  // namespace detail

}  // namespace hv::agentd::redact
