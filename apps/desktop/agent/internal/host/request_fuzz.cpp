// Feeds arbitrary lines to what the daemon reads of a connection after its
// handshake: each line is decoded as the IPC server decodes it, and a
// request goes through the dispatcher, whose handlers read their params
// into the records of the host's methods. The first byte picks the peer's
// role. A refusal must be the IPC error the server sends back
// (bad_request, forbidden, unknown_method); a crash, a hang or another
// failure is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "apps/desktop/agent/internal/approval/control_policy.h"
#include "apps/desktop/agent/internal/dispatch/decode.h"
#include "apps/desktop/agent/internal/dispatch/dispatch.h"
#include "wire/agentd/enroll.h"
#include "apps/desktop/agent/internal/host/method_table.h"
#include "apps/desktop/agent/internal/person/person.h"
#include "base/json/record.h"
#include "wire/deskhost/methods.h"
#include "wire/deskhost/wire.h"

namespace {

using namespace hv::agentd::host;
using namespace hv::agentd::dispatch;
namespace deskhost = hv::wire::deskhost;

void Require(bool ok) {
  if (!ok) std::abort();
}

// The id the server echoes from a line that did not decode whole.
struct IDOnly {
  uint64_t id = 0;
  static constexpr auto JsonFields() { return hv::json::Fields(hv::json::F("id", &IDOnly::id)); }
};

// A record of every field type the methods' records use, for the methods
// whose own record is private to their handler.
struct Generic {
  std::string op;
  int64_t n = 0;
  bool flag = false;
  std::optional<std::string> maybe;
  std::vector<std::string> list;
  std::map<std::string, std::string> env;
  hv::json::Raw raw;
  static constexpr auto JsonFields() {
    return hv::json::Fields(hv::json::F("op", &Generic::op), hv::json::F("n", &Generic::n),
                           hv::json::F("flag", &Generic::flag), hv::json::F("maybe", &Generic::maybe),
                           hv::json::F("list", &Generic::list), hv::json::F("env", &Generic::env),
                           hv::json::F("raw", &Generic::raw));
  }
};

// Reads the params as the method's handler would and writes the record
// back, as the handler's answer often does.
template <class P>
MethodFn Reads() {
  return [](const hv::rt::ContextPtr&, const hv::agentd::ipc::Peer&,
            std::string_view params) -> hv::Result<hv::json::Value> {
    P p;
    HV_TRY(decode(params, p));
    auto again = hv::json::Parse(hv::json::Encode(p));
    Require(again.has_value());
    return hv::json::Value::Object();
  };
}

const Dispatcher& TheDispatcher() {
  static const Dispatcher* d = [] {
    auto* out = new Dispatcher();
    auto table = MethodTable();
    Require(table.has_value());
    for (const MethodSpec& m : *table) {
      MethodFn fn = Reads<Generic>();
      if (m.name == "hello") fn = Reads<hv::wire::agentd::HelloParams>();
      if (m.name == "enroll.complete") fn = Reads<hv::wire::agentd::EnrollCompleteParams>();
      if (m.name == "enroll.add.complete") fn = Reads<hv::wire::agentd::EnrollAddParams>();
      if (m.name == "gate.state") fn = Reads<deskhost::GateParams>();
      if (m.name == "elevate.request") fn = Reads<deskhost::ElevateRequest>();
      if (m.name == "consent.configure") fn = Reads<hv::agentd::approval::ControlAccessPolicy>();
      Require(out->Register(m, std::move(fn)).has_value());
    }
    return out;
  }();
  return *d;
}

bool Expected(const hv::Error& err) {
  const auto* e = hv::As<deskhost::IPCError>(err);
  if (e == nullptr) return false;
  return e->code == "bad_request" || e->code == "forbidden" || e->code == "unknown_method";
}

void OneLine(std::string_view line, hv::agentd::ipc::Role role) {
  auto msg = deskhost::DecodeLine(line);
  if (!msg) {
    (void)hv::json::Decode<IDOnly>(line, hv::json::Lenient());
    return;
  }
  // What the server writes back must read back as a line.
  const std::string text = deskhost::EncodeLine(*msg);
  Require(!text.empty() && text.back() == '\n');
  Require(deskhost::DecodeLine(std::string_view(text).substr(0, text.size() - 1)).has_value());
  if (msg->method.empty() || msg->id == 0) return;
  hv::agentd::ipc::Peer peer;
  peer.role = role;
  auto got = TheDispatcher().Handle(hv::rt::Background(), peer, msg->method, msg->params.bytes);
  if (!got) Require(Expected(got.error()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  using hv::agentd::ipc::Role;
  static constexpr Role kRoles[] = {Role::Owner, Role::User, Role::Agent, Role::None};
  const Role role = kRoles[data[0] & 3];
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  while (!in.empty()) {
    const size_t nl = in.find('\n');
    OneLine(in.substr(0, nl), role);
    if (nl == std::string_view::npos) break;
    in.remove_prefix(nl + 1);
  }
  return 0;
}
