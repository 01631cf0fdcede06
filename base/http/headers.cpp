/*
 * Keeps headers in one list searched from the front, so repeats and arrival order survive; names
 * are compared with EqualFold, while the spelling that was added is kept.
 */
#include "base/http/http.h"

#include <algorithm>

#include "base/http/ascii.h"

namespace hv::http {

using detail::EqualFold;

void Headers::Add(std::string name, std::string value) {
  list_.push_back(Header{std::move(name), std::move(value)});
}

std::string Headers::Get(std::string_view name) const {
  for (const auto& h : list_) {
    if (EqualFold(h.name, name)) return h.value;
  }
  // An absent header and one with an empty value both give ""; Has tells them apart.
  return {};
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& h : list_) {
    if (EqualFold(h.name, name)) out.push_back(h.value);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(list_.begin(), list_.end(),
                     [&](const Header& h) { return EqualFold(h.name, name); });
}

}  // namespace hv::http
