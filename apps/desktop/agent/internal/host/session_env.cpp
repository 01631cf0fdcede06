/*
 * Builds the session environment from what person_ reports, filling gaps in the display variables
 * from the daemon's own environment.
 */
#include <cstdlib>
#include <map>
#include <string>

#include "apps/desktop/agent/internal/host/host.h"
#include "apps/desktop/agent/internal/person/person.h"

namespace hv::agentd::host {

namespace {

// The display variables of the Linux consent dialog.
constexpr const char* kSessionVars[] = {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY",
                                        "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"};

}  // namespace

std::map<std::string, std::string> Host::SessionEnv() {
  std::map<std::string, std::string> env = person_->SessionEnv();
  for (const char* name : kSessionVars) {
    // What person_ reports wins, even when its value is empty.
    if (env.count(name) != 0) continue;
    const char* value = std::getenv(name);
    // A variable set to nothing counts as unset, so the map gets no empty entry from here.
    if (value != nullptr && *value != '\0') env[name] = value;
  }
  return env;
}

}  // namespace hv::agentd::host
