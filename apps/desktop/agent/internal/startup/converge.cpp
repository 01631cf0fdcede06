// Bringing the start entries to the wanted state.
#include "apps/desktop/agent/internal/startup/startup.h"
#include "base/text/text.h"

namespace hv::agentd::startup {

namespace {

// Absolute in the Windows sense: a drive ("C:\" or "C:/") or a UNC path,
// and nothing that could end the quoted command early or split it.
bool AbsoluteExecutable(std::string_view p) {
  if (p.size() <= 3) return false;
  if (p.find_first_of(std::string_view("\"\0\r\n", 4)) != std::string_view::npos) return false;
  return (p[1] == ':' && (p[2] == '\\' || p[2] == '/')) || p.substr(0, 2) == "\\\\";
}

// The length Windows sees: characters beyond the Basic Multilingual Plane
// take two code units.
size_t UTF16Units(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    text::Rune r = text::DecodeRune(s);
    n += r.value >= 0x10000 ? 2 : 1;
    s.remove_prefix(r.size);
  }
  return n;
}

// The canonical place itself, not merely one that folds to it.
bool AtCanonicalPlace(const RunEntry& e) {
  return e.hive == kHive && e.key == kRunKey && e.view == kView64 && text::EqualFold(e.name, kEntryName);
}

}  // namespace

Result<std::unique_ptr<RunRegistry>> ForSystem() { return Error("startup: Windows only"); }

std::pair<ConvergeResult, Status> Converge(RunRegistry& registry, std::string_view executable,
                                           std::string_view mode) {
  if (mode != "on" && mode != "off" && mode != "preserve") return {{}, Error("startup: invalid mode")};
  if (!AbsoluteExecutable(executable)) return {{}, Error("startup: absolute executable path required")};
  RunEntry canonical{.hive = std::string(kHive),
                     .key = std::string(kRunKey),
                     .view = kView64,
                     .name = std::string(kEntryName),
                     .command = "\"" + std::string(executable) + "\" --hidden"};
  if (UTF16Units(canonical.command) > kMaxCommandUnits) {
    return {{}, Error("startup: command exceeds Windows Run limit")};
  }

  auto found = registry.List();
  if (!found) return {{}, found.error()};
  bool write = mode == "on";
  for (const auto& e : *found) {
    if (!Owned(e)) continue;
    if (mode == "preserve") write = true;
    // The layer's attributes travel with the entry; those at the canonical
    // place win over any found before.
    if (canonical.attributes.empty() || AtCanonicalPlace(e)) canonical.attributes = e.attributes;
  }

  if (write) {
    if (auto st = registry.Set(canonical); !st) return {{}, st.error()};
    auto readBack = registry.List();
    if (!readBack) return {{}, readBack.error()};
    bool written = false;
    for (const auto& e : *readBack) {
      if (SameLocation(e, canonical) && e.command == canonical.command) written = true;
    }
    if (!written) return {{}, Error("startup: replacement command was not written")};
  }

  ConvergeResult result;
  for (const auto& e : *found) {
    if (!Owned(e) || (write && SameLocation(e, canonical))) continue;
    Status st = registry.Delete(e);
    if (st) {
      result.removed++;
    } else if (Is(st.error(), ErrAdministratorCleanupPending)) {
      result.pendingElevation = true;
    } else {
      return {result, st};
    }
  }

  auto after = registry.List();
  if (!after) return {result, after.error()};
  size_t owned = 0;
  for (const auto& e : *after) {
    if (!Owned(e)) continue;
    owned++;
    if (!write || !SameLocation(e, canonical) || e.command != canonical.command) result.pendingElevation = true;
  }
  if (write && owned != 1) result.pendingElevation = true;
  return {result, Ok()};
}

}  // namespace hv::agentd::startup
