// The desktop application as the daemon sees it, for tests: the `havelo`
// program built beside this library (see main.cpp for its command line),
// its installation in a folder of a test's own, and the writer of its
// consent-gate.json.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "apps/desktop/agent/internal/approval/consent_gate.h"
#include "base/error/error.h"
#include "base/rt/clock.h"

namespace hv::testing {

// The file beside the program that makes its folder look like an
// installation of the desktop application.
inline constexpr std::string_view kAppResources = "resources/app.asar";
// Written beside the program, one line with its pid per start, once it
// has subscribed as the indicator.
inline constexpr std::string_view kIndicatorMarker = "indicator-started";

// Installs a copy of `program` as dir/havelo with dir/resources/app.asar
// beside it (folders made when missing) and returns the program's path:
// the path a daemon pins. A fresh file each time, so a test may let the
// copy remove itself.
Result<std::string> InstallApp(const std::string& program, const std::string& dir);

// Keeps consent-gate.json at `path` the way the application does: every
// write replaces the file by rename (mode 0600), stamps updatedWallMs
// with the clock's wall time, and raises the heartbeat by one.
class ConsentGateWriter {
 public:
  ConsentGateWriter(std::string path, agentd::approval::ConsentRecord record,
                    const rt::Clock& clock = rt::RealClock());

  // Writes the record; returns the heartbeat written. With remainingMs set
  // it is recomputed from expiresAtWallMs (never below 0).
  Result<int64_t> Beat();
  // Replaces the record; the heartbeat goes on from the last one written.
  void Set(agentd::approval::ConsentRecord record);
  agentd::approval::ConsentRecord Last() const;

 private:
  const std::string path_;
  const rt::Clock& clock_;
  mutable std::mutex mu_;
  agentd::approval::ConsentRecord record_;
};

// A live consent for `sessionId` of `orgId` on `machineId`: incarnation,
// generations and expiry revision 1, heartbeat 0 (the first Beat writes
// 1), ending `remainingMs` after `now` when that is above 0, else open.
agentd::approval::ConsentRecord ArmedConsent(std::string sessionId, std::string orgId, std::string machineId,
                                             int64_t remainingMs, rt::WallTime now);

}  // namespace hv::testing
