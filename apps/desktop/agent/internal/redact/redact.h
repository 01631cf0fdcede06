// Removes secrets from text before the daemon writes it anywhere: values
// the daemon registered (its tokens, a secret it was handed) and a fixed
// table of patterns for secrets nobody registered.
#pragma once

#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace hv::agentd::redact {

// What every secret becomes.
inline constexpr std::string_view kMarker = "[REDACTED]";

// One rule of the pattern table: an RE2 expression and its replacement,
// in which ${1} stands for the text of the first group.
struct Pattern {
  std::string expr;
  std::string replacement;
};

// The five rules, in the order String applies them: a PEM private-key
// block, an authorization scheme word and its credential, a token of the
// service's formats, a signed web token, and the value after a key that
// names a secret. That last rule leaves a key alone where it ends the last
// component of a path and is followed by ": " and a word of lower-case
// letters only: the text is a file's error ("open /x/ipc.token: is a
// directory"), not a secret.
const std::vector<Pattern>& Patterns();

// Registered secret values and the pattern table. Ready for use when
// default-constructed; any number of tasks may call String while another
// calls Add.
class Redactor {
 public:
  // Registers a secret value. Values under 8 bytes, and values already
  // registered, are ignored.
  void Add(std::string_view secret);

  // `text` with every registered value (longest first) and then every
  // pattern match replaced, each step working on the output of the one
  // before.
  std::string String(std::string_view text) const;

 private:
  friend std::string String(const Redactor* redactor, std::string_view text);
  mutable std::shared_mutex mu_;
  std::vector<std::string> known_;  // longest first
};

// As Redactor::String; a null redactor applies the patterns only.
std::string String(const Redactor* redactor, std::string_view text);

}  // namespace hv::agentd::redact
