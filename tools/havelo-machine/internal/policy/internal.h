// Helpers shared by the files of this package and its tests; not for
// other packages.
#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"

namespace re2 {
class RE2;
}

namespace hv::machine::policy {

// Compiles an RE2 pattern quietly; the error is the compiler's text.
Result<std::unique_ptr<re2::RE2>> CompilePattern(std::string_view pattern);
// Whether `re` matches somewhere in `text`.
bool MatchesIn(const re2::RE2& re, std::string_view text);

inline bool HasPrefix(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The parts joined into one text.
std::string Concat(std::initializer_list<std::string_view> parts);

// A backslash before each of \ . + * ? ( ) | [ ] { } ^ $.
std::string QuoteMeta(std::string_view s);
// `c` with a backslash before it when it is special in a bracket
// expression (\ ] ^ - [).
std::string classEscape(char c);  // NOLINT(readability-identifier-naming)
// A pattern that matches, where it starts, any text not beginning with `s`.
std::string notStartingWith(std::string_view s);  // NOLINT(readability-identifier-naming)
// A pattern that matches any text except `s` standing as a whole word.
std::string notExactly(std::string_view s);  // NOLINT(readability-identifier-naming)

// Pattern pieces shared by the device program table and the QaTablet
// preset.
inline constexpr std::string_view kAppPackage = R"(com\.lanternwick(?:\.[A-Za-z][A-Za-z0-9_]*)+)";
inline constexpr std::string_view kAppComponent = R"(/[A-Za-z0-9._]{1,200})";
inline constexpr std::string_view kBroadcastAction = R"( -a [A-Za-z0-9._]{1,200})";
inline constexpr std::string_view kBroadcastExtra =
    R"((?: --es [A-Za-z0-9_.]{1,64} [A-Za-z0-9._:/@=+,-]+| --ei [A-Za-z0-9_.]{1,64} -?[0-9]{1,10}| --ez [A-Za-z0-9_.]{1,64} (?:true|false)))";
inline constexpr std::string_view kDeviceExchange = "/sdcard/Download/";
inline constexpr std::string_view kExchangeStem = "havelo-[a-z0-9-]{1,40}";
inline constexpr std::string_view kExchangeExtensions = "(?:png|xml|txt|json|log)";
inline constexpr std::string_view kLogTag = "[A-Za-z0-9._]{1,64}(?::[VDIWEFS])?";
inline constexpr std::string_view kFontScale = R"((?:0\.(?:0[1-9]|[1-9][0-9]?)|1(?:\.[0-9]{1,2})?|2(?:\.0{1,2})?))";
inline constexpr std::string_view kSettingsGet = "get (?:system|secure|global) [A-Za-z0-9_.]{1,64}";

// The pattern of a row of the device program table; nothing when the
// program has no row.
std::optional<std::string_view> DevicePattern(std::string_view program);

// Splits a device-side command line as a minimal shell would; refuses
// metacharacters (quoted too), non-printing bytes, an open quote and a text
// without words.
Result<std::vector<std::string>> androidWords(std::string_view text);  // NOLINT(readability-identifier-naming)
// The words, each non-empty and without blanks, joined by single spaces,
// match `pattern` as a whole.
Status androidMatch(std::span<const std::string> words, std::string_view pattern);  // NOLINT(readability-identifier-naming)
// Classifies a device-side program and its arguments.
Status androidProgram(std::span<const std::string> words, int depth);  // NOLINT(readability-identifier-naming)

}  // namespace hv::machine::policy
