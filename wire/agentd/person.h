// The person's methods: hello, status, pair, unpair, pause, resume and
// stopLease. Their answers other than hello's are the status snapshot.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.h"

namespace hv::wire::agentd {

inline constexpr std::string_view kHello = "hello";
inline constexpr std::string_view kStatus = "status";
inline constexpr std::string_view kPair = "pair";
inline constexpr std::string_view kUnpair = "unpair";
inline constexpr std::string_view kPause = "pause";
inline constexpr std::string_view kResume = "resume";
inline constexpr std::string_view kStopLease = "stopLease";

struct HelloParams {
  std::string appPath;
  std::string resourcesDir;
  std::string appVersion;
  std::map<std::string, std::string> sessionEnv;

  static constexpr auto JsonFields() {
    return json::Fields(
        json::F("appPath", &HelloParams::appPath), json::F("resourcesDir", &HelloParams::resourcesDir),
        json::F("appVersion", &HelloParams::appVersion), json::F("sessionEnv", &HelloParams::sessionEnv));
  }
};

struct HelloAnswer {
  std::string version;         // the daemon's
  int64_t pid = 0;             // the daemon's
  bool upgradeNeeded = false;  // the application runs another version
  std::string remoteHelperId;  // when the permission bridge is on

  static constexpr auto JsonFields() {
    return json::Fields(json::F("version", &HelloAnswer::version), json::F("pid", &HelloAnswer::pid),
                        json::F("upgradeNeeded", &HelloAnswer::upgradeNeeded),
                        json::F("remoteHelperId", &HelloAnswer::remoteHelperId));
  }
};

struct PairParams {
  std::string apiUrl;
  std::string orgId;
  std::string code;
  std::string name;
  std::vector<std::string> labels;

  static constexpr auto JsonFields() {
    return json::Fields(json::F("apiUrl", &PairParams::apiUrl), json::F("orgId", &PairParams::orgId),
                        json::F("code", &PairParams::code), json::F("name", &PairParams::name),
                        json::F("labels", &PairParams::labels));
  }
};

}  // namespace hv::wire::agentd
