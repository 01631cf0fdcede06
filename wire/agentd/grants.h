// Standing grants: grants.add and grants.revoke. Both answer the grant
// list.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json/record.h"

namespace hv::wire::agentd {

inline constexpr std::string_view kGrantsAdd = "grants.add";
inline constexpr std::string_view kGrantsRevoke = "grants.revoke";

struct GrantAddParams {
  std::string principal;  // kind:id
  std::string principalLabel;
  std::string op;
  int64_t ttlHours = 0;

  static constexpr auto JsonFields() {
    return json::Fields(json::F("principal", &GrantAddParams::principal),
                        json::F("principalLabel", &GrantAddParams::principalLabel),
                        json::F("op", &GrantAddParams::op), json::F("ttlHours", &GrantAddParams::ttlHours));
  }
};

struct GrantRevokeParams {
  std::string principal;
  std::string op;  // empty: every operation

  static constexpr auto JsonFields() {
    return json::Fields(json::F("principal", &GrantRevokeParams::principal),
                        json::F("op", &GrantRevokeParams::op));
  }
};

}  // namespace hv::wire::agentd
