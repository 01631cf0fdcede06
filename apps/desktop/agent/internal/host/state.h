// state.json: the host's only persisted state of its own.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "apps/desktop/agent/internal/broker/decide.h"
#include "apps/desktop/agent/internal/controllers/blocks.h"
#include "base/error/error.h"
#include "base/json/record.h"

namespace hv::agentd::host {

// The person's blocks are the controllers' records; the host keeps them
// in state.json and shows them under these names.
using controllers::BlockedPrincipal;
using controllers::BlockList;
using controllers::BlockView;

struct Persisted {
  std::vector<std::string> orgIds;  // organizations enrolled through the host
  bool enabled = false;             // paired or enrolled, and not unpaired
  std::string apiUrl;
  std::string orgId;
  std::string appPath;  // the desktop application, as hello gave it
  std::string resourcesDir;
  bool paused = false;  // the person paused remote access at this computer
  // Always written; the zero time when never paired.
  broker::Timestamp pairedAt;
  std::optional<broker::Timestamp> enrollBegunAt;
  std::string consentGateFile;
  std::optional<broker::Timestamp> enrollingSince;
  BlockList blockedPrincipals;

  static constexpr auto JsonFields() {
    return json::Fields(
        json::F("orgIds", &Persisted::orgIds, json::kOmitEmpty), json::F("enabled", &Persisted::enabled),
        json::F("apiUrl", &Persisted::apiUrl, json::kOmitEmpty),
        json::F("orgId", &Persisted::orgId, json::kOmitEmpty),
        json::F("appPath", &Persisted::appPath, json::kOmitEmpty),
        json::F("resourcesDir", &Persisted::resourcesDir, json::kOmitEmpty),
        json::F("paused", &Persisted::paused), json::F("pairedAt", &Persisted::pairedAt),
        json::F("enrollBegunAt", &Persisted::enrollBegunAt, json::kOmitEmpty),
        json::F("consentGateFile", &Persisted::consentGateFile, json::kOmitEmpty),
        json::F("enrollingSince", &Persisted::enrollingSince, json::kOmitEmpty),
        json::F("blockedPrincipals", &Persisted::blockedPrincipals, json::kOmitEmpty));
  }
};

// Where a state.json that could not be read or decoded is moved, in the
// state folder; a later one replaces it.
inline constexpr std::string_view kDamagedStateFile = "state.json.damaged";
// More than state.json ever holds (at most 256 blocks and 10
// organizations); a larger file is refused unread.
inline constexpr size_t kMaxStateFile = 1 << 20;

struct LoadedState {
  // Whatever decoded before a failure (nothing for a file that is not
  // JSON); the zero record for a missing file.
  Persisted st;
  // Why a present file could not be read or decoded; ok otherwise, a
  // missing file included.
  Status damage = Ok();
};

// The file at `path` read leniently (keys in any case, unknown keys
// ignored), as a regular file of at most kMaxStateFile bytes whose last
// component is not a symbolic link. Never logs.
LoadedState LoadState(const std::string& path);
// Two-space indented JSON in the declared order, written atomically with
// mode 0600.
Status SaveState(const std::string& path, const Persisted& st);

}  // namespace hv::agentd::host
