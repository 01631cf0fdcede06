// Building small JSON values by hand, where no record fits (tests, event
// data of a few keys).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/json.h"

namespace hv::json {

// An object with these members, in this order.
inline Value Obj(std::vector<std::pair<std::string, Value>> members) {
  std::vector<Member> out;
  out.reserve(members.size());
  for (auto& [key, value] : members) out.push_back(Member{std::move(key), std::move(value)});
  return Value::Object(std::move(out));
}

inline Value Str(std::string_view s) { return Value::String(std::string(s)); }

}  // namespace hv::json
