// The system kinds served in place: facts, usb_list, wol, notify_human and
// connect_session.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/error/error.h"
#include "base/json/json.h"

namespace hv::machine::kinds {
class Registry;
}
namespace hv::machine::desktop {
class Desktop;
}

namespace hv::machine::sysinfo {

// What the system kinds use of the agent that runs them.
class SystemHost {
 public:
  virtual ~SystemHost() = default;
  // The desktop backend, opened on first use.
  virtual hv::Result<std::shared_ptr<desktop::Desktop>> Desktop() = 0;
  // Releases keys and buttons that remote input may have left pressed;
  // nothing when no input ran since the last release.
  virtual void ResetInput() = 0;
  // Shows a desktop notice to the person at this computer.
  virtual hv::Status Notify(std::string_view title, std::string_view message) = 0;
};

// What the system kinds reach outside the agent; empty members take the
// real ones.
struct SystemTools {
  std::function<hv::Status(std::string_view mac, std::string_view broadcast)> wol;
};
hv::Status RegisterSystem(kinds::Registry& reg, SystemHost& host, SystemTools tools = {});

// The system facts as a JSON object, with the session's lock state from
// the desktop backend (not locked when there is none).
json::Value FactsValue(SystemHost& host);

}  // namespace hv::machine::sysinfo
