// The system kinds served in place: facts, USB devices, Wake-on-LAN, a
// notice to the person, and the live session this build does not offer.
#include <functional>
#include <utility>

#include "base/json/record.h"
#include "tools/havelo-machine/internal/desktop/desktop.h"
#include "tools/havelo-machine/internal/kinds/kinds.h"
#include "tools/havelo-machine/internal/kinds/names.h"
#include "tools/havelo-machine/internal/protocol/args_desktop.h"
#include "tools/havelo-machine/internal/protocol/args_system.h"
#include "tools/havelo-machine/internal/sysinfo/executors.h"
#include "tools/havelo-machine/internal/sysinfo/sysinfo.h"

namespace hv::machine::sysinfo {

namespace {

using namespace kinds::names;  // NOLINT(google-build-using-namespace)

std::map<std::string, json::Value> FactMembers(const json::Value& obj) {
  std::map<std::string, json::Value> out;
  for (const auto& m : obj.Members()) out[m.key] = m.value;
  return out;
}

CommandResult FactsKind(const Ctx&, SystemHost& host, const Command&, const protocol::EmptyArgs&) {
  return ok(FactMembers(FactsValue(host)));
}

CommandResult USBList(const Ctx&, SystemHost&, const Command&, const protocol::EmptyArgs&) {
  auto devices = USB();
  if (!devices.has_value()) return fail("usb_failed", devices.error());
  return ok({{"devices", json::ToValue(*devices)}});
}

CommandResult NotifyHuman(const Ctx&, SystemHost& host, const Command&, const protocol::NotifyArgs& a) {
  // Keys held down by remote input would otherwise stay down under the
  // notice the person is asked to read.
  host.ResetInput();
  if (auto st = host.Notify(a.title, a.message); !st.has_value()) return fail("notify_failed", st.error());
  return ok({{"shown", json::Value::Bool(true)}});
}

CommandResult ConnectSession(const Ctx&, SystemHost&, const Command&, const protocol::ConnectSessionArgs&) {
  return refuse("connect_unavailable",
                "Havelo Connect is not available on this server yet; live view uses the control channel");
}

}  // namespace

json::Value FactsValue(SystemHost& host) {
  bool locked = false;
  if (auto desk = host.Desktop(); desk.has_value()) locked = (*desk)->Locked();
  return json::ToValue(Collect(locked));
}

hv::Status RegisterSystem(kinds::Registry& reg, SystemHost& host, SystemTools tools) {
  const auto h = std::ref(host);
  auto wol = tools.wol ? std::move(tools.wol)
                       : [](std::string_view mac, std::string_view broadcast) { return WOL(mac, broadcast); };
  HV_TRY(reg.Register("facts", kinds::ForRecord<protocol::EmptyArgs>(h, FactsKind)));
  HV_TRY(reg.Register("usb_list", kinds::ForRecord<protocol::EmptyArgs>(h, USBList)));
  HV_TRY(reg.Register("notify_human", kinds::ForRecord<protocol::NotifyArgs>(h, NotifyHuman)));
  HV_TRY(reg.Register("connect_session", kinds::ForRecord<protocol::ConnectSessionArgs>(h, ConnectSession)));
  HV_TRY(
      reg.Register("wol", kinds::ForRecord<protocol::WOLArgs>(
                              h, [wol](const Ctx&, SystemHost&, const Command&, const protocol::WOLArgs& a) {
                                if (auto st = wol(a.mac, a.broadcast); !st.has_value()) {
                                  return fail("wol_failed", st.error());
                                }
                                return ok({{"sent", json::Value::Bool(true)}});
                              })));
  return Ok();
}

}  // namespace hv::machine::sysinfo
