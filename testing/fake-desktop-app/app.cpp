// Installing the program and writing its consent-gate file.
#include "testing/fake-desktop-app/app.h"

#include <algorithm>
#include <chrono>

#include "base/fs/fs.h"
#include "base/fs/path.h"

namespace hv::testing {

namespace {

// The cast drops any fraction, so the result is a whole number of milliseconds.
double WallMs(rt::WallTime t) {
  return static_cast<double>(
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
}

}  // namespace

Result<std::string> InstallApp(const std::string& program, const std::string& dir) {
  const std::string exe = fs::Join(dir, "havelo");
  const std::string asar = fs::Join(dir, kAppResources);
  // Making dir/resources makes dir as well, which the program's own write needs.
  HV_TRY(fs::MkdirPrivate(fs::Dir(asar)));
  const std::string bytes = HV_TRY(fs::ReadFile(program));
  HV_TRY(fs::WriteFileAtomic(exe, bytes, 0755));
  HV_TRY(fs::WriteFileAtomic(asar, "asar", 0644));
  return exe;
}

ConsentGateWriter::ConsentGateWriter(std::string path, agentd::approval::ConsentRecord record,
                                     const rt::Clock& clock)
    : path_(std::move(path)), clock_(clock), record_(std::move(record)) {}

// Works on a copy and keeps it only once the write has succeeded, so after a failure the next call
// tries the same heartbeat again. The lock spans the write, so files land in heartbeat order.
Result<int64_t> ConsentGateWriter::Beat() {
  std::lock_guard<std::mutex> lock(mu_);
  agentd::approval::ConsentRecord next = record_;
  next.heartbeat++;
  next.updatedWallMs = WallMs(clock_.Now());
  // With an expiry 1000 ms after the start, a beat at 400 ms writes 600 and one at 2400 ms writes
  // 0. An open consent has neither field and is left alone.
  if (next.remainingMs && next.expiresAtWallMs) {
    next.remainingMs = std::max(0.0, *next.expiresAtWallMs - next.updatedWallMs);
  }
  HV_TRY(fs::WriteFileAtomic(path_, json::Encode(next), 0600));
  record_ = next;
  return next.heartbeat;
}

// Writes nothing until the next Beat. The caller's heartbeat is ignored: after beat 3, a record
// passed with 0 is stored with 3 and written as 4.
void ConsentGateWriter::Set(agentd::approval::ConsentRecord record) {
  std::lock_guard<std::mutex> lock(mu_);
  record.heartbeat = record_.heartbeat;
  record_ = std::move(record);
}

agentd::approval::ConsentRecord ConsentGateWriter::Last() const {
  std::lock_guard<std::mutex> lock(mu_);
  return record_;
}

agentd::approval::ConsentRecord ArmedConsent(std::string sessionId, std::string orgId, std::string machineId,
                                             int64_t remainingMs, rt::WallTime now) {
  agentd::approval::ConsentRecord r;
  r.v = 1;
  r.sessionId = std::move(sessionId);
  r.incarnation = "fake-desktop-app-1";
  r.orgId = std::move(orgId);
  r.machineId = std::move(machineId);
  r.localGeneration = 1;
  r.serverGeneration = 1;
  r.state = "armed";
  r.expiryRevision = 1;
  // Both fields are set together, since Beat recomputes the remaining time only when it finds
  // both.
  if (remainingMs > 0) {
    r.remainingMs = static_cast<double>(remainingMs);
    r.expiresAtWallMs = WallMs(now) + static_cast<double>(remainingMs);
  }
  r.updatedWallMs = WallMs(now);
  return r;
}

}  // namespace hv::testing
