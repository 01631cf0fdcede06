// Which start entries belong to the application.
#include <array>
#include <optional>

#include "apps/desktop/agent/internal/startup/startup.h"
#include "base/text/text.h"

namespace hv::agentd::startup {

namespace {

constexpr std::array<std::string_view, 5> kOwnedNames = {
    "havelo", "quillbrook", "com.havelo.quillbrook", "electron.app.havelo", "electron.app.quillbrook"};
constexpr std::array<std::string_view, 2> kOwnedExecutables = {"havelo.exe", "quillbrook.exe"};

bool Blank(char c) { return c == ' ' || c == '\t'; }

// The program a command line starts: the quoted text when it begins with
// a quote (which must close and be followed by a blank or the end), else
// everything up to the first ".exe" that ends a word. Nothing when neither
// fits.
std::optional<std::string_view> Executable(std::string_view command) {
  std::string_view c = text::TrimSpace(command);
  if (!c.empty() && c.front() == '"') {
    size_t close = c.find('"', 1);
    if (close == std::string_view::npos) return std::nullopt;
    if (close + 1 < c.size() && !Blank(c[close + 1])) return std::nullopt;
    return c.substr(1, close - 1);
  }
  for (size_t i = 0; i + 4 <= c.size(); i++) {
    if (!text::EqualFold(c.substr(i, 4), ".exe")) continue;
    if (i + 4 == c.size() || Blank(c[i + 4])) return c.substr(0, i + 4);
  }
  return std::nullopt;
}

}  // namespace

bool Owned(const RunEntry& entry) {
  const std::string name = text::ToLower(entry.name);
  for (auto owned : kOwnedNames) {
    if (name == owned) return true;
  }
  auto exe = Executable(entry.command);
  if (!exe) return false;
  std::string_view base = *exe;
  if (size_t cut = base.find_last_of("/\\"); cut != std::string_view::npos) base.remove_prefix(cut + 1);
  for (auto owned : kOwnedExecutables) {
    if (text::EqualFold(base, owned)) return true;
  }
  return false;
}

bool SameLocation(const RunEntry& a, const RunEntry& b) {
  return text::EqualFold(a.hive, b.hive) && text::EqualFold(a.key, b.key) && text::EqualFold(a.name, b.name) &&
         a.view == b.view;
}

}  // namespace hv::agentd::startup
