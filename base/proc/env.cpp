/*
 * Removes repeated names in one pass by overwriting the earlier entry in place: A=1, B=2, A=3
 * becomes A=3, B=2.
 */
#include <string_view>
#include <unordered_map>

#include "base/proc/proc.h"

namespace hv::proc {

std::vector<std::string> DedupEnv(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  out.reserve(env.size());
  // The keys point into env's strings, so out may change freely.
  std::unordered_map<std::string_view, size_t> where;  // name -> index in out
  for (const std::string& kv : env) {
    size_t eq = kv.find('=');
    if (eq == std::string::npos) {
      out.push_back(kv);
      continue;
    }
    std::string_view name(kv.data(), eq);
    auto it = where.find(name);
    if (it != where.end()) {
      out[it->second] = kv;
      continue;
    }
    where.emplace(name, out.size());
    out.push_back(kv);
  }
  return out;
}

}  // namespace hv::proc
