#include "apps/desktop/agent/internal/keystore/names.h"

#include "base/fmt/fmt.h"

namespace hv::agentd::keystore::detail {

namespace {

bool NameChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return !first && (c == '.' || c == '_' || c == '-');
}

}  // namespace

Status CheckName(std::string_view name) {
  bool ok = !name.empty() && name.size() <= 64;
  for (size_t i = 0; ok && i < name.size(); i++) ok = NameChar(name[i], i == 0);
  if (!ok) return Errorf("keystore: invalid secret name %q", name);
  return Ok();
}

}  // namespace hv::agentd::keystore::detail
