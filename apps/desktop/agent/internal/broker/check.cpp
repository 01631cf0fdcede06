#include <re2/re2.h>

#include <algorithm>

#include "apps/desktop/agent/internal/broker/internal.h"
#include "apps/desktop/agent/internal/broker/manifest.h"
#include "base/crypto/crypto.h"
#include "base/fmt/fmt.h"
#include "base/text/text.h"

namespace hv::agentd::broker {
namespace {

// The canonical decimal form of 1 to 65535: no sign, no leading zero, no
// blank, so the text is exactly what the number prints as.
bool CanonicalPort(std::string_view v) {
  if (v.empty() || v.size() > 5 || v[0] == '0') return false;
  int n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  return n >= 1 && n <= 65535;
}

Status CheckCommand(std::string_view v) {
  if (text::TrimSpace(v).empty()) return New("is empty");
  if (!text::ValidUTF8(v)) return New("is not valid UTF-8");
  while (!v.empty()) {
    text::Rune r = text::DecodeRune(v);
    if (!VisibleRune(r.value)) {
      return Errorf("contains an invisible, direction-changing or control character (U+%04X)",
                    static_cast<uint32_t>(r.value));
    }
    v.remove_prefix(r.size);
  }
  return Ok();
}

}  // namespace

Result<std::string> DecodeStdBase64(std::string_view value) {
  // Line breaks inside the value are skipped, as a wrapped file would have
  // them.
  std::string packed;
  packed.reserve(value.size());
  for (char c : value) {
    if (c != '\r' && c != '\n') packed.push_back(c);
  }
  return crypto::Base64Decode(packed, crypto::Base64::Std);
}

Status ArgSpec::Check(std::string_view system, std::string_view value) const {
  if (maxLen > 0 && static_cast<int64_t>(value.size()) > maxLen) {
    return Errorf("is too long (%d > %d bytes)", value.size(), maxLen);
  }
  const std::vector<std::string>* list = &allowed;
  if (!enumByOS.empty()) {
    auto it = enumByOS.find(std::string(system));
    if (it == enumByOS.end()) return Errorf("is not available on %s", system);
    list = &it->second;
  }
  if (!list->empty() && std::find(list->begin(), list->end(), value) == list->end()) {
    return Errorf("value %q is not one of %v", value, *list);
  }
  if (compiled && !RE2::PartialMatch(value, *compiled)) {
    return Errorf("value %q does not match %s", value, pattern);
  }
  if (kind.empty()) return Ok();
  if (kind == "port") {
    if (!CanonicalPort(value)) return Errorf("value %q is not a port number (1-65535)", value);
    return Ok();
  }
  if (kind == "base64") {
    if (value.empty() || !DecodeStdBase64(value)) return New("is not valid base64");
    return Ok();
  }
  if (kind == "command") return CheckCommand(value);
  return Errorf("has unknown kind %q", kind);
}

}  // namespace hv::agentd::broker
