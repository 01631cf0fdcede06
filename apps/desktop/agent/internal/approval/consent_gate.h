// The reader of the desktop application's consent-gate.json: whether the
// person at this computer has consented to a remote session right now. The
// file is trusted only while it is strictly well formed, freshly written,
// moving forward and within its time; a consent refused for a reason is
// never accepted again by this reader.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error/error.h"
#include "base/json/record.h"
#include "base/rt/clock.h"

namespace hv::agentd::approval {

// Why Check refuses: the whole error text.
inline const Sentinel ErrNoCurrentConsent{"no_current_consent"};  // no live, fresh, well-formed consent
inline const Sentinel ErrConsentStopped{"consent_stopped"};       // stopped, went backwards or changed
inline const Sentinel ErrConsentExpired{"consent_expired"};       // its time ran out

// The file's content.
struct ConsentRecord {
  int64_t v = 0;
  std::string sessionId;
  std::string incarnation;  // the writer's consent instance; a new one is a new consent
  std::string orgId;
  std::string machineId;
  int64_t localGeneration = 0;
  int64_t serverGeneration = 0;
  std::string state;                      // idle, armed, stopped, expired
  std::optional<double> expiresAtWallMs;  // Unix ms
  std::optional<double> remainingMs;      // left at updatedWallMs
  double updatedWallMs = 0;               // Unix ms of this write
  int64_t heartbeat = 0;                  // advances with every write of a live consent
  int64_t expiryRevision = 0;             // advances when the end time is set anew
  std::vector<std::string> captureExclude;

  static constexpr auto JsonFields() {
    return json::Fields(
        json::F("v", &ConsentRecord::v), json::F("sessionId", &ConsentRecord::sessionId),
        json::F("incarnation", &ConsentRecord::incarnation), json::F("orgId", &ConsentRecord::orgId),
        json::F("machineId", &ConsentRecord::machineId),
        json::F("localGeneration", &ConsentRecord::localGeneration),
        json::F("serverGeneration", &ConsentRecord::serverGeneration),
        json::F("state", &ConsentRecord::state), json::F("expiresAtWallMs", &ConsentRecord::expiresAtWallMs),
        json::F("remainingMs", &ConsentRecord::remainingMs),
        json::F("updatedWallMs", &ConsentRecord::updatedWallMs),
        json::F("heartbeat", &ConsentRecord::heartbeat),
        json::F("expiryRevision", &ConsentRecord::expiryRevision),
        json::F("captureExclude", &ConsentRecord::captureExclude));
  }
};

// Binds a later check to the consent an earlier one accepted.
struct ConsentTicket {
  std::string sessionId;
  std::string incarnation;
  std::string hostInstance;  // the reader's instance: tickets do not survive a restart
  int64_t generation = 0;    // the record's localGeneration
  int64_t serverGeneration = 0;
};

// The accepted consent as the status snapshot shows it.
struct RemoteConsent {
  std::string incarnation;
  std::string state;
  std::string sessionId;
  std::string orgId;
  std::string machineId;
  int64_t localGeneration = 0;
  int64_t serverGeneration = 0;
  std::vector<std::string> captureExclude;  // written [] when empty

  static constexpr auto JsonFields() {
    return json::Fields(
        json::F("incarnation", &RemoteConsent::incarnation), json::F("state", &RemoteConsent::state),
        json::F("sessionId", &RemoteConsent::sessionId), json::F("orgId", &RemoteConsent::orgId),
        json::F("machineId", &RemoteConsent::machineId),
        json::F("localGeneration", &RemoteConsent::localGeneration),
        json::F("serverGeneration", &RemoteConsent::serverGeneration),
        json::F("captureExclude", &RemoteConsent::captureExclude));
  }
};

// What a check is bound to; the default binds nothing (the status
// snapshot's check).
struct ConsentQuery {
  std::optional<ConsentTicket> ticket;
  std::string sessionId;  // with its serverGeneration; empty: any session
  int64_t serverGeneration = 0;
};

struct ConsentCheck {
  ConsentTicket ticket;
  RemoteConsent consent;
};

// The largest file read.
inline constexpr size_t kMaxConsentFileBytes = 65536;

// Reads and checks the file at `path`: a regular file (a symbolic link or
// anything else is refused), at most kMaxConsentFileBytes, one JSON
// object with all fourteen keys spelled exactly, integers that are
// integers, and the range and pairing rules. Every failure is
// ErrNoCurrentConsent.
Result<ConsentRecord> ReadConsentFile(const std::string& path);

class ConsentGate {
 public:
  // Reads the file once: a consent already there when the reader is made
  // is accepted only after it is written again with a higher heartbeat.
  // `clock` gives the wall time (the file's times) and the monotonic time
  // (how long an accepted consent stays current); it must outlive the
  // reader.
  ConsentGate(std::string path, const rt::Clock& clock);
  ConsentGate(const ConsentGate&) = delete;
  ConsentGate& operator=(const ConsentGate&) = delete;

  // The current consent with a ticket for it, or one of the three reasons.
  // A session id that differs from the consent's, or that is equal with
  // another server generation, and a ticket that does not match it, give
  // ErrConsentStopped without revoking the consent.
  Result<ConsentCheck> Check(const ConsentQuery& q = {});

  // 64 lower-case hex digits identifying this reader in its tickets.
  const std::string& Instance() const { return instance_; }

 private:
  Result<ConsentRecord> CurrentLocked();
  // Remembers `reason` for the consent `key` for good, and returns it.
  Error RevokeLocked(const std::string& key, const Sentinel& reason);

  const std::string path_;
  const rt::Clock& clock_;
  const std::string instance_;

  std::mutex mu_;
  std::optional<ConsentRecord> startup_;            // the file when the reader was made, until passed
  std::optional<ConsentRecord> observed_;           // the record last accepted
  rt::SteadyTime lease_{};                          // the last accepted heartbeat keeps it current until then
  std::optional<rt::SteadyTime> deadline_;          // when its remaining time runs out
  std::map<std::string, const Sentinel*> revoked_;  // consent key -> reason; only grows
};

}  // namespace hv::agentd::approval
