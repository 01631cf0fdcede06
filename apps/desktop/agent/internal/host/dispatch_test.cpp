#include "apps/desktop/agent/internal/dispatch/dispatch.h"
#include "apps/desktop/agent/internal/host/method_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "apps/desktop/agent/internal/dispatch/decode.h"
#include "apps/desktop/agent/internal/host/host.h"
#include "apps/desktop/agent/internal/ipc/test_support.h"
#include "wire/deskhost/methods.h"

namespace hv::agentd::host {
namespace {

using dispatch::decode;
using dispatch::Dispatcher;
using dispatch::MethodFn;
using dispatch::MethodSpec;
using dispatch::ParamShape;
using ipc::Role;
using wire::deskhost::IPCError;

// The methods as the daemon prints them.
const std::vector<std::string> kNames = {
    "hello",
    "status",
    "pair",
    "unpair",
    "pause",
    "resume",
    "stopLease",
    "grants.add",
    "grants.revoke",
    "audit.tail",
    "diag.export",
    "gate.state",
    "elevate.request",
    "shutdown",
    "enroll.begin",
    "enroll.complete",
    "enroll.add.begin",
    "enroll.add.complete",
    "browser.pairSign",
    "presence.prove",
    "storage.unlock",
    "permissions.status",
    "permissions.request",
    "consent.configure",
    "control.check",
    "control.respond",
    "devices.list",
    "principals.block",
    "principals.unblock",
    "control.policy",
};
const std::set<std::string> kAgentMethods = {"elevate.request", "gate.state", "control.check"};
const std::set<std::string> kUserMethods = {"status",   "pause",      "stopLease",  "unpair",
                                            "shutdown", "audit.tail", "gate.state", "principals.block"};

// The code a role gets for a method: "" when the handler runs.
std::string Expected(Role role, const std::string& method) {
  const bool known = std::find(kNames.begin(), kNames.end(), method) != kNames.end();
  if (role == Role::Agent) return kAgentMethods.contains(method) ? "" : "forbidden";
  if (role == Role::User) return kUserMethods.contains(method) ? "" : "forbidden";
  if (role == Role::Owner) {
    if (method == "elevate.request" || method == "control.check") return "forbidden";
    return known ? "" : "unknown_method";
  }
  return "forbidden";
}

// The methods as the host registers them.
std::vector<MethodSpec> Methods() {
  auto table = MethodTable();
  EXPECT_TRUE(table) << table.error().Message();
  return table ? *table : std::vector<MethodSpec>{};
}

// The registration of `name`, as the host makes it.
MethodSpec SpecOf(std::string_view name) {
  for (const MethodSpec& m : Methods()) {
    if (m.name == name) return m;
  }
  return MethodSpec{name};
}

// Every known method answers {"method": its name, "params": what it got}.
Dispatcher AllFakes() {
  Dispatcher d;
  for (const MethodSpec& m : Methods()) {
    std::string name(m.name);
    Status st = d.Register(m, [name](const rt::ContextPtr&, const ipc::Peer&, std::string_view params) {
      json::Value v = json::Value::Object();
      v.Set("method", json::Value::String(name));
      v.Set("params", json::Value::String(std::string(params)));
      return Result<json::Value>(std::move(v));
    });
    EXPECT_TRUE(st) << st.error().Message();
  }
  return d;
}

ipc::Peer PeerOf(Role role) {
  ipc::Peer p;
  p.role = role;
  return p;
}

// The IPC error of a failed answer, or none.
std::optional<IPCError> CodeOf(const Result<json::Value>& r) {
  if (r) return std::nullopt;
  const IPCError* e = As<IPCError>(r.error());
  if (e == nullptr) return IPCError{"(not an IPC error)", r.error().Message()};
  return *e;
}

TEST(Methods, NamesInOrder) {
  std::vector<std::string> got;
  for (const MethodSpec& m : Methods()) got.emplace_back(m.name);
  EXPECT_EQ(got, kNames);
}

TEST(Methods, ParamShapes) {
  std::map<std::string, ParamShape> got;
  for (const MethodSpec& m : Methods()) got[std::string(m.name)] = m.params;
  for (const char* n :
       {"status", "unpair", "pause", "resume", "stopLease", "shutdown", "enroll.begin", "enroll.add.begin"}) {
    EXPECT_EQ(got[n], ParamShape::Ignored) << n;
  }
  EXPECT_EQ(got["devices.list"], ParamShape::None);
  int records = 0;
  for (const auto& [name, shape] : got) records += shape == ParamShape::Record ? 1 : 0;
  EXPECT_EQ(records, 21);
}

// Every name of the table and a few that are not methods, from every kind
// of peer, over a real socket.
TEST(Dispatch, RolesOverTheSocket) {
  Dispatcher d = AllFakes();
  std::atomic<bool> ownerCheckPasses{true};
  ipc::ServerOptions opts;
  opts.handler = [&d](const rt::ContextPtr& ctx, const ipc::Peer& peer, const std::string& method,
                      std::string_view params) { return d.Handle(ctx, peer, method, params); };
  opts.verifyOwner = [&](const net::Conn&, const ipc::Peer&) -> Status {
    if (ownerCheckPasses) return Ok();
    return hv::New("not the desktop app");
  };
  ipc::testsupport::Harness h(opts);

  auto owner = h.Connect(h.ownerToken);
  ASSERT_TRUE(owner) << owner.error().Message();
  auto agent = h.Connect(h.agentToken);
  ASSERT_TRUE(agent) << agent.error().Message();
  ownerCheckPasses = false;
  auto user = h.Connect(h.ownerToken);
  ASSERT_TRUE(user) << user.error().Message();

  std::vector<std::string> names = kNames;
  for (const char* other : {"Status", "enroll.finish", "subscribe.now", "status "}) names.emplace_back(other);
  const std::vector<std::pair<Role, ipc::Client*>> peers = {
      {Role::Owner, owner->get()}, {Role::User, user->get()}, {Role::Agent, agent->get()}};
  for (const auto& [role, client] : peers) {
    for (const std::string& method : names) {
      json::Value got;
      Status st = client->Call(rt::Background(), method, &got);
      const std::string want = Expected(role, method);
      SCOPED_TRACE(std::string(ipc::NameOf(role)) + " " + method);
      if (want.empty()) {
        ASSERT_TRUE(st) << st.error().Message();
        EXPECT_EQ(json::Write(got), Sprintf(R"({"method":"%s","params":""})", method));
        continue;
      }
      ASSERT_FALSE(st);
      const IPCError* e = As<IPCError>(st.error());
      ASSERT_NE(e, nullptr) << st.error().Message();
      EXPECT_EQ(e->code, want);
      EXPECT_EQ(e->message, want == "forbidden" ? method + " is not available to this connection" : method);
    }
  }
}

TEST(Dispatch, NoRoleGetsNothing) {
  Dispatcher d = AllFakes();
  for (const char* method : {"status", "gate.state", "nope"}) {
    auto e = CodeOf(d.Handle(rt::Background(), PeerOf(Role::None), method, ""));
    ASSERT_TRUE(e) << method;
    EXPECT_EQ(e->code, "forbidden");
    EXPECT_EQ(e->message, std::string(method) + " is not available to this connection");
  }
}

// A host starts only with every method answered; the rules before the
// handler hold whatever is registered.
TEST(Dispatch, EveryMethodNeedsItsHandler) {
  Dispatcher d;
  bool ran = false;
  ASSERT_TRUE(d.Register(SpecOf("status"), [&](const rt::ContextPtr&, const ipc::Peer&, std::string_view) {
    ran = true;
    return Result<json::Value>(json::Value::Object());
  }));

  EXPECT_TRUE(d.Handle(rt::Background(), PeerOf(Role::User), "status", ""));
  EXPECT_TRUE(ran);

  std::vector<std::string_view> unbuilt = d.Unbuilt();
  EXPECT_EQ(unbuilt.size(), 29u);
  EXPECT_EQ(unbuilt.front(), "hello");
  EXPECT_EQ(std::find(unbuilt.begin(), unbuilt.end(), "status"), unbuilt.end());
  Status complete = d.Complete();
  ASSERT_FALSE(complete);
  EXPECT_EQ(complete.error().Message().rfind("methods without a handler: hello, pair, unpair, ", 0), 0u)
      << complete.error().Message();

  // Never a peer's answer in a started host, and never a placeholder: an
  // internal fault.
  auto missing = d.Handle(rt::Background(), PeerOf(Role::Owner), "pair", "{}");
  ASSERT_FALSE(missing);
  EXPECT_EQ(As<IPCError>(missing.error()), nullptr);
  EXPECT_EQ(missing.error().Message(), "pair has no handler");

  struct Case {
    Role role;
    const char* method;
    IPCError want;
  };
  const Case cases[] = {
      {Role::User, "resume", {"forbidden", "resume is not available to this connection"}},
      {Role::Owner, "pairs", {"unknown_method", "pairs"}},
  };
  for (const Case& c : cases) {
    auto e = CodeOf(d.Handle(rt::Background(), PeerOf(c.role), c.method, ""));
    ASSERT_TRUE(e) << c.method;
    EXPECT_EQ(e->code, c.want.code) << c.method;
    EXPECT_EQ(e->message, c.want.message) << c.method;
  }

  Dispatcher all = AllFakes();
  EXPECT_TRUE(all.Complete());
  EXPECT_TRUE(all.Unbuilt().empty());
}

TEST(Dispatch, RegisterRefusals) {
  Dispatcher d;
  MethodFn fn = [](const rt::ContextPtr&, const ipc::Peer&, std::string_view) {
    return Result<json::Value>(json::Value::Object());
  };
  ASSERT_TRUE(d.Register(SpecOf("pause"), fn));
  const std::pair<const char*, MethodFn> bad[] = {
      {"pause", fn},        // twice
      {"Pause", fn},        // names are exact
      {"subscribe", fn},    // the server's own
      {"elevate.run", fn},  // no such method
      {"resume", nullptr},
  };
  for (const auto& [name, f] : bad) EXPECT_FALSE(d.Register(SpecOf(name), f)) << name;
  EXPECT_EQ(d.Unbuilt().size(), 29u);
}

// The table refuses what a host's start refuses, with the same texts, and
// puts the rows in published order whatever order the packages give them.
TEST(Methods, TableRefusesWhatAStartRefuses) {
  const std::vector<MethodSpec> all = Methods();
  ASSERT_EQ(all.size(), kNames.size());
  auto without = [&all](std::string_view name) {
    std::vector<MethodSpec> out;
    for (const MethodSpec& m : all) {
      if (m.name != name) out.push_back(m);
    }
    return out;
  };
  auto with = [&all](const MethodSpec& extra) {
    std::vector<MethodSpec> out = all;
    out.push_back(extra);
    return out;
  };
  struct Case {
    const char* name;
    std::vector<MethodSpec> specs;
    const char* wantError;
  };
  const Case cases[] = {
      {"twice", with(SpecOf("grants.add")), "grants.add has a handler already"},
      {"missing", without("pair"), "methods without a handler: pair"},
      {"not published", with(MethodSpec{"elevate.run", dispatch::kOwner}),
       R"("elevate.run" is not a method of this daemon)"},
  };
  for (const Case& c : cases) {
    auto table = Dispatcher::Table(c.specs);
    ASSERT_FALSE(table) << c.name;
    EXPECT_EQ(table.error().Message(), c.wantError) << c.name;
  }

  const std::vector<MethodSpec> reversed(all.rbegin(), all.rend());
  auto table = Dispatcher::Table(reversed);
  ASSERT_TRUE(table) << table.error().Message();
  std::vector<std::string> got;
  for (const MethodSpec& m : *table) got.emplace_back(m.name);
  EXPECT_EQ(got, kNames);
}

// A package's object, as its rows see it.
struct Recorder {
  std::vector<std::string> calls;  // "method params", in order
};

Result<json::Value> RecordPause(Recorder& r, const rt::ContextPtr&, std::string_view params) {
  r.calls.push_back("pause " + std::string(params));
  return json::Value::Object();
}

Result<json::Value> RecordTail(Recorder& r, const rt::ContextPtr&, std::string_view params) {
  r.calls.push_back("audit.tail " + std::string(params));
  return json::Value::Object();
}

using RecorderRows = std::span<const dispatch::MethodRow<Recorder>>;

// Bound rows answer through their object, after the dispatcher's rules; a
// row bound twice or a row without a handler stops the binding.
TEST(Dispatch, BindRows) {
  static constexpr dispatch::MethodRow<Recorder> kRows[] = {
      {{"pause", dispatch::kOwnerUser, ParamShape::Ignored}, RecordPause},
      {{"audit.tail", dispatch::kOwnerUser, ParamShape::Record}, RecordTail},
  };
  Dispatcher d;
  Recorder r;
  ASSERT_TRUE(d.Bind(RecorderRows(kRows), r));
  EXPECT_TRUE(d.Handle(rt::Background(), PeerOf(Role::User), "pause", R"({"x":1})"));
  EXPECT_TRUE(d.Handle(rt::Background(), PeerOf(Role::Owner), "audit.tail", R"({"n":2})"));
  auto agent = CodeOf(d.Handle(rt::Background(), PeerOf(Role::Agent), "pause", ""));
  ASSERT_TRUE(agent);
  EXPECT_EQ(agent->code, "forbidden");
  EXPECT_EQ(r.calls, (std::vector<std::string>{"pause ", R"(audit.tail {"n":2})"}));

  Status again = d.Bind(RecorderRows(kRows), r);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "pause has a handler already");

  static constexpr dispatch::MethodRow<Recorder> kEmpty[] = {
      {{"resume", dispatch::kOwner, ParamShape::Ignored}}};
  Status empty = d.Bind(RecorderRows(kEmpty), r);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "the handler of resume is empty");
  EXPECT_EQ(d.Unbuilt().size(), kNames.size() - 2);
}

// An unregistered method that is published answers no peer: an internal
// fault, whatever the role (its rights come with its registration).
TEST(Dispatch, UnregisteredMethodIsAFault) {
  Dispatcher d;
  auto r = d.Handle(rt::Background(), PeerOf(Role::Owner), "control.check", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(As<IPCError>(r.error()), nullptr);
  EXPECT_EQ(r.error().Message(), "control.check has no handler");
}

// Params reach a handler as the method's shape says.
TEST(Dispatch, ParamShapes) {
  Dispatcher d = AllFakes();
  struct Case {
    const char* method;
    const char* params;
    std::string wantParams;  // what the handler got, when it ran
    std::string wantError;   // the bad_request text otherwise
  };
  const Case cases[] = {
      // Ignored: never read, never passed on.
      {"status", R"({"noSuchKey":true})", "", ""},
      {"status", "not json at all", "", ""},
      {"enroll.begin", "[1,2]", "", ""},
      // None: only nothing at all.
      {"devices.list", "", "", ""},
      {"devices.list", " {} ", " {} ", ""},
      {"devices.list", "null", "null", ""},
      {"devices.list", R"({"x":1})", "", R"(json: unknown field "x")"},
      {"devices.list", "[]", "", "json: cannot unmarshal array into value of type object"},
      {"devices.list", "{} {}", "", "invalid character '{' after top-level value"},
      // Record: passed as sent, for the handler's decode.
      {"audit.tail", R"({"N":"x"})", R"({"N":"x"})", ""},
  };
  for (const Case& c : cases) {
    auto r = d.Handle(rt::Background(), PeerOf(Role::Owner), c.method, c.params);
    SCOPED_TRACE(std::string(c.method) + " " + c.params);
    if (c.wantError.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->Find("params")->Text(), c.wantParams);
      continue;
    }
    auto e = CodeOf(r);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, "bad_request");
    EXPECT_EQ(e->message, c.wantError);
  }
}

// The params of audit.tail and gate.state, as their handlers read them.
struct TailParams {
  int64_t n = 0;
  static constexpr auto JsonFields() { return json::Fields(json::F("n", &TailParams::n)); }
};
struct HelloParams {
  std::string appPath;
  std::map<std::string, std::string> sessionEnv;
  std::vector<std::string> labels;
  static constexpr auto JsonFields() {
    return json::Fields(json::F("appPath", &HelloParams::appPath),
                           json::F("sessionEnv", &HelloParams::sessionEnv),
                           json::F("labels", &HelloParams::labels));
  }
};

TEST(Decode, Rule) {
  struct Case {
    const char* params;
    int64_t wantN;
    const char* wantError;  // "" when it decodes
  };
  const Case cases[] = {
      {"", 0, ""},
      {"  \n", 0, ""},
      {"{}", 0, ""},
      {"null", 0, ""},
      {R"({"n":null})", 0, ""},
      {R"({"n":7})", 7, ""},
      {R"({"N":7})", 7, ""},
      {R"({"n":7,"N":8})", 8, ""},  // the last one wins
      {R"({"n":7} )", 7, ""},
      {R"({"n":"7"})", 0, "json: cannot unmarshal string into field n of type int64"},
      {R"({"n":1.0})", 0, "json: cannot unmarshal number 1.0 into field n of type int64"},
      {R"({"n":1e3})", 0, "json: cannot unmarshal number 1e3 into field n of type int64"},
      {R"({"n":99999999999999999999})", 0,
       "json: cannot unmarshal number 99999999999999999999 into field n of type int64"},
      {R"({"n":true})", 0, "json: cannot unmarshal bool into field n of type int64"},
      {R"({"n":1,"count":2})", 0, R"(json: unknown field "count")"},
      {R"({"n":1}{"n":2})", 0, "invalid character '{' after top-level value"},
      {R"({"n":1} x)", 0, "invalid character 'x' after top-level value"},
      {"7", 0, "json: cannot unmarshal number into value of type object"},
      {"{", 0, "unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    TailParams p;
    Status st = decode(c.params, p);
    if (*c.wantError == '\0') {
      ASSERT_TRUE(st) << st.error().Message();
      EXPECT_EQ(p.n, c.wantN);
      continue;
    }
    ASSERT_FALSE(st);
    const IPCError* e = As<IPCError>(st.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, "bad_request");
    EXPECT_EQ(e->message, c.wantError);
  }
}

TEST(Decode, NestedValues) {
  HelloParams p;
  ASSERT_TRUE(decode(R"({"APPPATH":"/a","sessionEnv":{"DISPLAY":":0"},"labels":["x"]})", p));
  EXPECT_EQ(p.appPath, "/a");
  EXPECT_EQ(p.sessionEnv.at("DISPLAY"), ":0");
  EXPECT_EQ(p.labels, std::vector<std::string>{"x"});

  const std::pair<const char*, const char*> refused[] = {
      {R"({"sessionEnv":{"DISPLAY":0}})",
       "json: cannot unmarshal number into field sessionEnv.DISPLAY of type string"},
      {R"({"labels":"x"})", "json: cannot unmarshal string into field labels of type array"},
      {R"({"labels":[1]})", "json: cannot unmarshal number into field labels of type string"},
  };
  for (const auto& [params, want] : refused) {
    HelloParams q;
    Status st = decode(params, q);
    ASSERT_FALSE(st) << params;
    EXPECT_EQ(As<IPCError>(st.error())->message, want);
  }

  // A nested record refuses unknown keys too.
  wire::deskhost::GateParams g;
  ASSERT_TRUE(decode(R"({"principal":{"KIND":"agent","id":"a1","label":"A"}})", g));
  EXPECT_EQ(g.principal->kind, "agent");
  Status st = decode(R"({"principal":{"kind":"agent","colour":"red"}})", g);
  ASSERT_FALSE(st);
  EXPECT_EQ(As<IPCError>(st.error())->message, R"(json: unknown field "colour")");
}

}  // namespace
}  // namespace hv::agentd::host
