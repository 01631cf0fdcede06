// The operation manifest: the closed list of privileged operations an agent
// may ask this computer to run as administrator, with the texts shown to the
// person and the rules of every argument. One JSON document built
// into the program; the daemon and the elevation helper check every request
// against it with the same code. Also the guards for agent-supplied text
// shown to a person.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error/error.h"
#include "base/json/record.h"

namespace re2 {
class RE2;
}

namespace hv::agentd::broker {

// Arguments travel as text values, never numbers or lists.
using Args = std::map<std::string, std::string>;

// The rules of one argument; every key is left out when empty.
struct ArgSpec {
  std::vector<std::string> allowed;  // JSON "enum"
  // Allowed values per system; when present it replaces `allowed`.
  std::map<std::string, std::vector<std::string>> enumByOS;
  std::string pattern;
  std::string kind;                     // "port", "base64", "command" or empty
  int64_t maxLen = 0;                   // bytes; 0: no limit
  std::vector<std::string> optionalOn;  // systems on which it may be absent
  // `pattern` compiled when the document is parsed; null without one.
  std::shared_ptr<const re2::RE2> compiled;

  // The check of one value, in the order length, allowed list, pattern,
  // kind; the error reads as the tail of a sentence ("is too long ...").
  Status Check(std::string_view system, std::string_view value) const;

  static constexpr auto JsonFields() {
    return json::Fields(json::F("enum", &ArgSpec::allowed, json::kOmitEmpty),
                           json::F("enumByOS", &ArgSpec::enumByOS, json::kOmitEmpty),
                           json::F("pattern", &ArgSpec::pattern, json::kOmitEmpty),
                           json::F("kind", &ArgSpec::kind, json::kOmitEmpty),
                           json::F("maxLen", &ArgSpec::maxLen, json::kOmitEmpty),
                           json::F("optionalOn", &ArgSpec::optionalOn, json::kOmitEmpty));
  }
};

struct OpSpec {
  std::string id;
  std::string title;            // short title for dialogs
  std::string describe;         // one sentence with {argument} placeholders
  std::vector<std::string> os;  // "linux", "darwin", "windows"
  std::map<std::string, ArgSpec> args;
  std::string risk;  // "high" or "critical"
  bool standingGrantAllowed = false;
  std::string undo;  // the id of the operation that reverses this one
  int64_t timeoutSec = 0;

  // Whether the operation exists on `system`.
  bool Available(std::string_view system) const;
  // `describe` with its placeholders filled: a missing argument shows as
  // "(default)", contentB64 as its decoded text in quotes, every value made
  // safe by DisplaySafe. Plain printable ASCII whatever the agent sent.
  std::string Summary(const Args& args) const;

  static constexpr auto JsonFields() {
    return json::Fields(
        json::F("id", &OpSpec::id), json::F("title", &OpSpec::title), json::F("describe", &OpSpec::describe),
        json::F("os", &OpSpec::os), json::F("args", &OpSpec::args), json::F("risk", &OpSpec::risk),
        json::F("standingGrantAllowed", &OpSpec::standingGrantAllowed),
        json::F("undo", &OpSpec::undo, json::kOmitEmpty), json::F("timeoutSec", &OpSpec::timeoutSec));
  }
};

// A parsed manifest. Never changed once parsed; copies share the compiled
// patterns, and any number of tasks may read one at once.
class Manifest {
 public:
  int64_t version = 0;
  std::vector<OpSpec> ops;  // document order

  // The operation with this id, or null.
  const OpSpec* Op(std::string_view id) const;

  // The full check of one request: known operation, available on
  // `system`, no unknown argument, then each declared argument in byte
  // order of its name. The error is meant for people and passed on as the
  // reason of a refusal. The operation returned lives as long as the manifest.
  Result<const OpSpec*> Validate(std::string_view system, std::string_view id, const Args& args) const;

  static constexpr auto JsonFields() {
    return json::Fields(json::F("version", &Manifest::version), json::F("ops", &Manifest::ops));
  }

 private:
  friend Result<Manifest> ParseManifest(std::string_view document);
  std::map<std::string, size_t, std::less<>> index_;  // id -> position in ops
};

// The built-in document.
std::string_view ManifestDocument();
// Parses the built-in document anew on every call.
Result<Manifest> LoadManifest();
// Parses a manifest document: keys matched in any case, unknown keys
// ignored; a duplicate id or a pattern that does not compile refuses the
// whole document.
Result<Manifest> ParseManifest(std::string_view document);

// Text guards for whatever an agent chose and a person is shown.

// text::EscapeFor keeping exactly U+0020 to U+007E: one line of plain ASCII.
std::string DisplaySafe(std::string_view text);
// Printable (general category L, M, N, P or S, or the space) and not
// invisible.
bool VisibleRune(char32_t r);
// Format characters (Cf), Other_Default_Ignorable_Code_Point,
// Variation_Selector, Bidi_Control and Join_Control.
bool InvisibleRune(char32_t r);

}  // namespace hv::agentd::broker
