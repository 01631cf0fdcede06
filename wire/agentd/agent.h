// The machine agent's commands the desktop application reaches through
// the daemon: devices.list (no params), presence.prove and
// browser.pairSign. Each answers the agent's object unchanged.
#pragma once

#include <string>
#include <string_view>

#include "base/json/record.h"

namespace hv::wire::agentd {

inline constexpr std::string_view kBrowserPairSign = "browser.pairSign";
inline constexpr std::string_view kPresenceProve = "presence.prove";
inline constexpr std::string_view kDevicesList = "devices.list";

struct PresenceParams {
  std::string machineId;
  std::string challenge;

  static constexpr auto JsonFields() {
    return json::Fields(json::F("machineId", &PresenceParams::machineId),
                        json::F("challenge", &PresenceParams::challenge));
  }
};

struct PairSignParams {
  json::Raw transcript;  // passed on byte for byte

  static constexpr auto JsonFields() {
    return json::Fields(json::F("transcript", &PairSignParams::transcript));
  }
};

}  // namespace hv::wire::agentd
