#include "apps/desktop/agent/internal/broker/internal.h"
#include "apps/desktop/agent/internal/broker/manifest.h"
#include "base/fmt/fmt.h"
#include "base/text/categories.h"
#include "base/text/text.h"

namespace hv::agentd::broker {
namespace {

bool IsAlnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// The text of one placeholder.
std::string Fill(std::string_view name, const Args& args) {
  auto it = args.find(std::string(name));
  if (it == args.end()) return "(default)";
  if (name == "contentB64") {
    auto decoded = DecodeStdBase64(it->second);
    if (!decoded) return "(content that is not valid base64)";
    return "\"" + DisplaySafe(*decoded) + "\"";
  }
  return DisplaySafe(it->second);
}

}  // namespace

std::string DisplaySafe(std::string_view text) {
  return text::EscapeFor(text, [](char32_t r) { return r >= 0x20 && r <= 0x7E; });
}

bool InvisibleRune(char32_t r) { return text::IsInvisible15(r); }

bool VisibleRune(char32_t r) { return text::IsGraphic15(r) && !InvisibleRune(r); }

// Placeholders are "{name}" with a name of ASCII letters and digits, found
// left to right; filled text is never scanned again.
std::string OpSpec::Summary(const Args& args) const {
  std::string out;
  std::string_view d = describe;
  size_t i = 0;
  while (i < d.size()) {
    if (d[i] == '{') {
      size_t j = i + 1;
      while (j < d.size() && IsAlnum(d[j])) ++j;
      if (j > i + 1 && j < d.size() && d[j] == '}') {
        out += Fill(d.substr(i + 1, j - i - 1), args);
        i = j + 1;
        continue;
      }
    }
    out.push_back(d[i++]);
  }
  return out;
}

}  // namespace hv::agentd::broker
