// state.json: the daemon's only persisted state of its own, kept in memory
// under a lock of its own and written through on every change.
//
// Locks, in the only order they may be taken: the controllers' block lock
// may be held while the state lock is taken; the
// enrolment's lock may be taken inside Mutate (pause interrupts it). No
// service is called with the state lock held but the log of Load.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/desktop/agent/internal/broker/decide.h"
#include "base/error/error.h"
#include "base/json/record.h"

namespace hv::agentd::services {
class Services;
}

namespace hv::agentd::state {

// A controller the person blocked: a principal of the service (a kind and
// an id) shut out from this computer. Its lease counts as ended here and
// it is never approved automatically.
struct BlockedPrincipal {
  std::string kind;  // patterns::PrincipalKindOK
  std::string id;    // patterns::PrincipalIDOK
  std::string label;
  // When the person blocked it; the zero time for entries of the policy.
  broker::Timestamp blockedAt;

  static constexpr auto JsonFields() {
    return json::Fields(json::F("kind", &BlockedPrincipal::kind), json::F("id", &BlockedPrincipal::id),
                        json::F("label", &BlockedPrincipal::label, json::kOmitEmpty),
                        json::F("blockedAt", &BlockedPrincipal::blockedAt));
  }
};

using BlockList = std::vector<BlockedPrincipal>;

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
    return json::Fields(json::F("orgIds", &Persisted::orgIds, json::kOmitEmpty),
                        json::F("enabled", &Persisted::enabled),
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

class State {
 public:
  // Writes state.json with what is in memory at its call.
  using SaveFn = std::function<Status()>;

  // The state at `file` (LoadState). A present file that could not be read
  // or decoded is moved to kDamagedStateFile in `dir`, told in one line of
  // the services' log, and saved again paused with what was decoded, so
  // that a restart stays paused too. `services` must outlive the object.
  State(std::string file, std::string dir, services::Services& services);
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // A copy of the whole record.
  Persisted Get() const;
  // Whether the person paused remote access at this computer.
  bool Paused() const;

  // Saves `next` as the person's block list; on failure the stored list is
  // left as it was and the failure returned.
  Status SetBlocks(const BlockList& next);
  // Keeps `path` as the consent-gate path and saves; the path stays in
  // memory when the save fails.
  Status SetConsentGateFile(const std::string& path);

  // Runs `fn` with the state lock held on the record; `fn` saves with
  // `save` what it wants kept, as often as it calls it. Each save that
  // fails is told in one line of the services' log, with its error, once
  // the lock is released; `save` also returns it to `fn`.
  void Mutate(const std::function<void(Persisted& st, const SaveFn& save)>& fn);

 private:
  Status SaveLocked();
  void SetAsideDamagedLocked(const Error& why);

  const std::string file_;
  const std::string dir_;
  services::Services& services_;

  mutable std::mutex mu_;
  Persisted st_;  // under mu_
};

}  // namespace hv::agentd::state
