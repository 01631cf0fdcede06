#include <algorithm>
#include <cctype>
#include <string>

#include "apps/desktop/agent/internal/patterns/patterns.h"
#include "apps/desktop/agent/internal/person/person.h"
#include "base/fs/fs.h"
#include "base/fs/path.h"

namespace hv::agentd::person {

namespace {

// Absolute and already in its shortest form, so what is checked is what
// the path names. A NUL would cut the name the file system sees.
bool AbsAndClean(std::string_view path) {
  return !path.empty() && path[0] == '/' && path.find('\0') == std::string_view::npos &&
         fs::Clean(path) == path;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

bool sessionValueOK(std::string_view name, std::string_view value) {  // NOLINT(readability-identifier-naming)
  if (!patterns::SessionEnvOK(name, value)) return false;
  if (!value.empty() && value[0] == '/' && !AbsAndClean(value)) return false;
  return value.find("..") == std::string_view::npos;
}

bool appPathOK(std::string_view path) {  // NOLINT(readability-identifier-naming)
  if (!AbsAndClean(path) || path.find_first_of("\r\n") != std::string_view::npos) return false;
  const std::string last = Lower(fs::Base(path));
  if (last != "havelo" && last != "havelo.exe" && !EndsWith(last, ".appimage")) return false;
  auto info = fs::Stat(path);
  return info && info->IsRegular();
}

bool dirOK(std::string_view path) {  // NOLINT(readability-identifier-naming)
  if (!AbsAndClean(path)) return false;
  auto info = fs::Stat(path);
  return info && info->IsDir();
}

}  // namespace hv::agentd::person
