#include "apps/desktop/agent/internal/patterns/patterns.h"

#include <re2/re2.h>

#include <iterator>
#include <string>

#include "config/settings.h"

namespace hv::agentd::patterns {

namespace {

const re2::RE2& Compiled(const std::string& pattern) {
  // Leaked on purpose: shared by every task for the life of the process.
  return *new re2::RE2(pattern);
}

// `prefix` taken literally, then `rest`, anchored at both ends.
std::string Prefixed(const char* prefix, const char* rest) {
  return "^" + re2::RE2::QuoteMeta(prefix) + rest + "$";
}

}  // namespace

bool PrincipalKindOK(std::string_view kind) {
  static const re2::RE2& re = Compiled("^[a-z_]{1,32}$");
  return re2::RE2::PartialMatch(kind, re);
}

bool PrincipalIDOK(std::string_view id) {
  static const re2::RE2& re = Compiled("^[A-Za-z0-9_.:@-]{1,128}$");
  return re2::RE2::PartialMatch(id, re);
}

bool PairOrgIDOK(std::string_view orgID) {
  static const re2::RE2& re = Compiled("^[A-Za-z0-9-]{1,64}$");
  return re2::RE2::PartialMatch(orgID, re);
}

bool PairNameOK(std::string_view name) {
  // UTF-8 (RE2's default): 80 characters, not bytes.
  static const re2::RE2& re = Compiled("^[^\\x00-\\x1f]{1,80}$");
  return re2::RE2::PartialMatch(name, re);
}

bool PairLabelOK(std::string_view label) {
  static const re2::RE2& re = Compiled("^[A-Za-z0-9][A-Za-z0-9 ._-]{0,39}$");
  return re2::RE2::PartialMatch(label, re);
}

bool GrantPrincipalOK(std::string_view principal) {
  static const re2::RE2& re = Compiled("^[a-z_]{1,32}:[A-Za-z0-9_.:-]{1,128}$");
  return re2::RE2::PartialMatch(principal, re);
}

bool SessionEnvOK(std::string_view name, std::string_view value) {
  static const re2::RE2* const res[] = {
      &Compiled("^[A-Za-z0-9.-]{0,64}:[0-9]{1,5}(\\.[0-9]{1,3})?$"),
      &Compiled("^([A-Za-z0-9_.-]{1,64}|/[A-Za-z0-9_./-]{1,255})$"),
      &Compiled("^/[A-Za-z0-9_./@+-]{1,255}$"),
      &Compiled("^unix:[A-Za-z0-9_=,./%-]{1,255}$"),
      &Compiled("^/[A-Za-z0-9_./-]{1,255}$"),
  };
  static_assert(std::size(res) == std::size(kSessionEnvNames));
  for (size_t i = 0; i < std::size(kSessionEnvNames); ++i) {
    if (kSessionEnvNames[i] == name) return re2::RE2::PartialMatch(value, *res[i]);
  }
  return false;
}

bool PairCodeOK(std::string_view code) {
  static const re2::RE2& re = Compiled(Prefixed(settings::kPairingCodePrefix, "[A-Za-z0-9_-]{8,128}"));
  return re2::RE2::PartialMatch(code, re);
}

}  // namespace hv::agentd::patterns
