// Enrolment and the daemon's stop: enroll.begin, enroll.complete,
// enroll.add.begin, enroll.add.complete and shutdown. The begins take no
// params; the answers that list machines stay with the daemon's machine
// records.
#pragma once

#include <string>
#include <string_view>

#include "base/json/record.h"

namespace hv::wire::agentd {

inline constexpr std::string_view kShutdown = "shutdown";
inline constexpr std::string_view kEnrollBegin = "enroll.begin";
inline constexpr std::string_view kEnrollComplete = "enroll.complete";
inline constexpr std::string_view kEnrollAddBegin = "enroll.add.begin";
inline constexpr std::string_view kEnrollAddComplete = "enroll.add.complete";

// enroll.complete's params.
struct EnrollCompleteParams {
  std::string apiUrl;
  std::string enrollSecret;
  bool fullPower = false;

  static constexpr auto JsonFields() {
    return json::Fields(json::F("apiUrl", &EnrollCompleteParams::apiUrl),
                        json::F("enrollSecret", &EnrollCompleteParams::enrollSecret),
                        json::F("fullPower", &EnrollCompleteParams::fullPower));
  }
};

// enroll.add.complete's params.
struct EnrollAddParams {
  std::string apiUrl;
  std::string enrollSecret;

  static constexpr auto JsonFields() {
    return json::Fields(json::F("apiUrl", &EnrollAddParams::apiUrl),
                        json::F("enrollSecret", &EnrollAddParams::enrollSecret));
  }
};

// What the person asked for in the app; the host never opens it.
struct FullPower {
  bool requested = false;
  bool applied = false;
  std::string note;

  static constexpr auto JsonFields() {
    return json::Fields(json::F("requested", &FullPower::requested), json::F("applied", &FullPower::applied),
                        json::F("note", &FullPower::note));
  }
};

struct ShutdownResult {
  bool stopping = true;

  static constexpr auto JsonFields() { return json::Fields(json::F("stopping", &ShutdownResult::stopping)); }
};

}  // namespace hv::wire::agentd
