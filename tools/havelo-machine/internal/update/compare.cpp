// The order of version texts.
#include <charconv>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/text/text.h"
#include "tools/havelo-machine/internal/update/update.h"

namespace hv::machine::update {

namespace {

struct Version {
  std::vector<int64_t> fields;
  std::string_view pre;
};

// A decimal integer with an optional sign; anything else is 0.
int64_t Field(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return 0;
  return n;
}

Version Parse(std::string_view text) {
  text = text::TrimSpace(text);
  if (text.starts_with('v')) text.remove_prefix(1);
  Version v;
  std::string_view numeric = text;
  if (size_t dash = text.find('-'); dash != std::string_view::npos) {
    numeric = text.substr(0, dash);
    v.pre = text.substr(dash + 1);
  }
  while (true) {
    size_t dot = numeric.find('.');
    v.fields.push_back(Field(numeric.substr(0, dot)));
    if (dot == std::string_view::npos) break;
    numeric.remove_prefix(dot + 1);
  }
  return v;
}

int Sign(auto d) { return d < 0 ? -1 : (d > 0 ? 1 : 0); }

}  // namespace

int Compare(std::string_view a, std::string_view b) {
  const Version va = Parse(a);
  const Version vb = Parse(b);
  const size_t n = std::max(va.fields.size(), vb.fields.size());
  for (size_t i = 0; i < n; i++) {
    const int64_t x = i < va.fields.size() ? va.fields[i] : 0;
    const int64_t y = i < vb.fields.size() ? vb.fields[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  if (va.pre == vb.pre) return 0;
  if (va.pre.empty()) return 1;
  if (vb.pre.empty()) return -1;
  return Sign(va.pre.compare(vb.pre));
}

}  // namespace hv::machine::update
