// The desktop application's sign-in start entry on Windows: one value
// under the current user's Run key that starts the application hidden, or
// none, and no start entry of the application left from older
// installations. The registry is reached only through RunRegistry; this
// package decides what to write and what to remove.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "base/json/record.h"

namespace hv::agentd::startup {

// Delete of an entry that only an administrator may remove.
inline const Sentinel ErrAdministratorCleanupPending{"startup: administrator cleanup pending"};

// Where Converge writes its entry.
inline constexpr std::string_view kHive = "HKCU";
inline constexpr std::string_view kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr uint32_t kView64 = 64;
inline constexpr std::string_view kEntryName = "Havelo";
// The longest command line the Run key starts, in UTF-16 code units.
inline constexpr size_t kMaxCommandUnits = 260;

// One start entry as the registry layer reports it.
struct RunEntry {
  std::string hive;     // "HKCU" for the current user
  std::string key;      // the key's path within the hive
  uint32_t view = 0;    // the registry view; 64 for the 64-bit one
  std::string name;     // the value's name
  std::string command;  // the value's data: the command line started
  // Opaque to this package: what the registry layer attaches when listing
  // and expects back when writing. Empty when unset.
  std::string attributes;
};

// The registry layer.
class RunRegistry {
 public:
  virtual ~RunRegistry() = default;
  // Removes the entry; ErrAdministratorCleanupPending when only an
  // administrator may.
  virtual Status Delete(const RunEntry& entry) = 0;
  // Every start entry that may belong to the application.
  virtual Result<std::vector<RunEntry>> List() = 0;
  // Writes the entry, creating or replacing the value.
  virtual Status Set(const RunEntry& entry) = 0;
};

// What Converge did.
struct ConvergeResult {
  // The entries found afterwards differ from the wanted state (an entry
  // only an administrator may remove, say).
  bool pendingElevation = false;
  int64_t removed = 0;

  static constexpr auto JsonFields() {
    return json::Fields(json::F("pendingElevation", &ConvergeResult::pendingElevation),
                           json::F("removed", &ConvergeResult::removed));
  }
  bool operator==(const ConvergeResult&) const = default;
};

// The registry layer of this system; no system but Windows has one, and
// this build contains none: "startup: Windows only".
Result<std::unique_ptr<RunRegistry>> ForSystem();

// Whether an entry belongs to the application: by its name, or by the
// executable its command starts (not by an argument that merely names it).
bool Owned(const RunEntry& entry);
// Same hive, key and name ignoring case, and the same view.
bool SameLocation(const RunEntry& a, const RunEntry& b);

// Brings the start entries to `mode`: "on" writes the canonical entry
// (kHive, kRunKey, kView64, kEntryName, `"<executable>" --hidden`) and
// removes every other entry of the application; "off" removes them all;
// "preserve" acts as "on" when any entry of the application exists and as
// "off" otherwise. The executable must be an absolute Windows path. An
// entry only an administrator may remove is left and reported as pending,
// never as a failure. On an error before removal starts the result is
// empty; after, it holds what was done so far.
std::pair<ConvergeResult, Status> Converge(RunRegistry& registry, std::string_view executable,
                                           std::string_view mode);

}  // namespace hv::agentd::startup
