// The person's methods of the desktop host (hello, pair, pause, resume,
// stopLease, unpair) against the fake havelo-machine: through the socket
// where the connection matters, through the dispatcher elsewhere.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "apps/desktop/agent/internal/enroll/api_url.h"
#include "apps/desktop/agent/internal/dispatch/dispatch.h"
#include "apps/desktop/agent/internal/grants/grants.h"
#include "apps/desktop/agent/internal/host/host_fixture.h"
#include "apps/desktop/agent/internal/host/state.h"

namespace hv::agentd::host {
namespace {

using namespace hosttest;  // NOLINT(google-build-using-namespace)

// Calls the methods of the person at the computer and checks the traces they leave: the answer,
// the state file, the audit log and the calls the fake agent program recorded. A test prepares the
// configuration, the state file and the fake's scripted answers first and makes the host after
// that. Enrollment steps are begun and ended directly through HostAccess, so a test decides how
// long a step keeps running while another method waits for it. Longer waits are driven by the
// fixture's clock, while short real timeouts show that a call is still blocked.
const std::string kCode = "hvmp_Secret-Pairing_Code42";
// The error of an agent call when the program's path names no file, which the tests bring about
// with the path no-havelo-machine. It is compared as part of longer messages.
const std::string kMissing =
    "machine: the Havelo Machines agent (havelo-machine) is not installed with this app";

// A status with a lease of generation 2 held by user u1.
const std::string kLeasedStatus =
    R"({"paired": true, "lease": {"id": "L", "generation": 2, "mode": "control", )"
    R"("principal": {"kind": "user", "id": "u1"}, "expiresAt": 1}})";

// Encoding a string adds the quotes and the escapes, so the result can be spliced into JSON text
// as a value. A status needs this because the script holds it as JSON inside a JSON string.
std::string Quoted(const std::string& s) { return json::Encode(s); }

class PersonTest : public HostTest {
 protected:
  // Calls `method` as a peer of `role` through the host's dispatcher.
  static Result<json::Value> Call(Host& h, const std::string& method, std::string_view params = "",
                                  const rt::ContextPtr& ctx = rt::Background(),
                                  ipc::Role role = ipc::Role::Owner) {
    // The role is set by hand, so the token and the owner check of a real connection play no part
    // here.
    ipc::Peer peer;
    peer.role = role;
    return h.Dispatch().Handle(ctx, peer, method, params);
  }
  // The IPC error's code and message; empty for an answer.
  static std::pair<std::string, std::string> ErrOf(const Result<json::Value>& r) {
    // Success gives two empty strings, which lets the tables below write an expected success as an
    // empty code and message.
    if (r) return {};
    const ipc::IPCError* e = As<ipc::IPCError>(r.error());
    // An error of another type still shows its message when the comparison fails, instead of a
    // null pointer being read.
    if (e == nullptr) return {"internal", r.error().Message()};
    return {e->code, e->message};
  }
  // Goes through JSON text to get the typed snapshot. On an error it records a failure and returns
  // an empty snapshot, so the caller can go on reading fields.
  static StatusSnapshot SnapOf(const Result<json::Value>& r) {
    EXPECT_TRUE(r) << ErrOf(r).second;
    if (!r) return {};
    auto s = json::Decode<StatusSnapshot>(json::Encode(*r));
    EXPECT_TRUE(s);
    return s ? *s : StatusSnapshot{};
  }
  // Reads the file anew on each call, so the checks see what was written to disk and not what the
  // host holds in memory.
  Persisted Stored() const { return LoadState(cfg_.paths.StateFile()).st; }
  // A log that does not exist gives an empty list, so a caller that takes back() relies on a
  // record having been written.
  std::vector<audit::Record> Records() const {
    std::vector<audit::Record> out;
    std::ifstream in(dir_.Join("logs/audit.jsonl"));
    for (std::string line; std::getline(in, line);) out.push_back(*json::Decode<audit::Record>(line));
    return out;
  }
  std::string LastDetail(const std::string& kind) const {
    // The marker tells a missing record from one whose detail is empty. With several records of
    // the kind the last one wins.
    std::string detail = "<none>";
    for (const auto& r : Records()) {
      if (r.kind == kind) detail = r.detail;
    }
    return detail;
  }
  // pair's params: good ones, with the fields of `over` (raw JSON values)
  // in place of the defaults.
  static std::string PairParams(const std::map<std::string, std::string>& over = {}) {
    // The code and the labels are valid as they stand, so a case has to override just the field it
    // is about.
    std::vector<std::pair<std::string, std::string>> fields{{"apiUrl", R"("https://api.example.com")"},
                                                            {"orgId", R"("org-asked")"},
                                                            {"code", Quoted(kCode)},
                                                            {"name", R"("Box \"one\"")"},
                                                            {"labels", R"(["lab 1", "b"])"}};
    std::string out = "{";
    for (auto& [k, v] : fields) {
      auto o = over.find(k);
      // The size is 1 while there is only the opening brace, so the first field gets no comma
      // before it.
      out += (out.size() > 1 ? ", \"" : "\"") + k + "\": " + (o != over.end() ? o->second : v);
    }
    // Keys that are not among the defaults are added at the end: {"extra", "1"} becomes , "extra":
    // 1 and makes the request one with an unknown field.
    for (auto& [k, v] : over) {
      bool known = false;
      for (auto& f : fields) known = known || f.first == k;
      if (!known) out += ", \"" + k + "\": " + v;
    }
    return out + "}";
  }
};

TEST_F(PersonTest, PairEnablesKicksTheAgentMasksTheCodeAndKeepsTheRequestedOrg) {
  // With an hour between ticks no periodic work gets in the way of the counts.
  cfg_.tickEvery = 1h;
  // The supervised agent exits at once and then waits on the fake clock,
  // so only a kick starts it again.
  Script(R"({"run": [{"exit": 3}, {"sleep": 60}],
             "pair": [{"exit": 1, "stderr": "the service refused )" +
         kCode + R"("},
                      {"stdout": "{\"machineId\": \"m-1\", \"orgId\": \"org-answered\", \"name\": \"Box\"}"}],
             "status": {"stdout": "{\"paired\": true, \"online\": true}"}})");
  auto h = Make();
  StartRun(h);
  // The first start has to be counted before pairing begins, or the second one could not be
  // credited to the kick.
  ASSERT_TRUE(Eventually([&] { return Count("run") == 1; }));
  RawPeer owner = Owner();

  ASSERT_TRUE(owner.Send(R"({"id": 1, "method": "pair", "params": )" + PairParams() + "}"));
  ipc::Message failed = Answer(owner);
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->code, "pair_failed");
  // The script put the code into the agent's error output, and both the answer and the audit
  // record must carry it masked.
  EXPECT_EQ(failed.error->message, "machine: pair exited 1: the service refused [REDACTED]");
  EXPECT_EQ(LastDetail("pair.failed"), "machine: pair exited 1: the service refused [REDACTED]");
  // A failed pairing leaves the host disabled, so the same request can be sent again below.
  EXPECT_FALSE(Stored().enabled);

  ASSERT_TRUE(owner.Send(R"({"id": 2, "method": "pair", "params": )" + PairParams() + "}"));
  ipc::Message paired = Answer(owner);
  ASSERT_FALSE(paired.error) << paired.error->message;
  auto snap = json::Decode<StatusSnapshot>(paired.result.bytes);
  ASSERT_TRUE(snap);
  EXPECT_TRUE(snap->enabled);
  EXPECT_FALSE(snap->paused);
  // The start happens beside the answer and may come a little later, hence the wait.
  ASSERT_TRUE(Eventually([&] { return Count("run") == 2; }));

  const Persisted st = Stored();
  EXPECT_TRUE(st.enabled);
  // The agent answered org-answered, yet the state keeps the organization from the request. The
  // audit record below names the answered one.
  EXPECT_EQ(st.orgId, "org-asked");
  EXPECT_EQ(st.apiUrl, "https://api.example.com");
  // The clock has not been moved in this test, so the time is the fake clock's start.
  EXPECT_EQ(gotime::FormatRFC3339UTC(st.pairedAt), "2024-01-01T00:00:00Z");
  // The record quotes the requested name, with its inner quotes escaped, and not the name Box from
  // the agent's answer.
  EXPECT_EQ(LastDetail("pair"), R"(enrolled as machine id m-1 in org id org-answered as "Box \"one\"")");

  // The code went on standard input only, and the log masks it.
  const std::string calls = Slurp(MachineDir() + "/calls.jsonl");
  EXPECT_EQ(calls.find(kCode), std::string::npos);
  h->Logf("host: %s", kCode);
  EXPECT_EQ(Logs().back(), "host: [REDACTED]");
}

TEST_F(PersonTest, PairRefusesBadParamsInOrderAndWhileAStepRuns) {
  auto h = Make();
  // Builds l0 to l16, seventeen short and plain labels, so the refusal comes from their number and
  // not from one of them.
  std::string labels17 = "[";
  for (int i = 0; i < 17; ++i) labels17 += std::string(i ? "," : "") + "\"l" + std::to_string(i) + "\"";
  labels17 += "]";
  // Rows with two overrides fix the order of the checks. A bad code together with a bad
  // organization is reported as the code, and of the listed labels the message names " lead",
  // which comes before "x!".
  struct Case {
    std::map<std::string, std::string> over;
    std::string code, message;
  } cases[] = {
      {{{"apiUrl", R"("http://example.com")"}}, "bad_request", enroll::kServerURLNotHTTPS},
      {{{"code", R"("hvmp_short")"}, {"orgId", R"("bad org")"}},
       "bad_request",
       "that is not a Havelo pairing code"},
      {{{"code", R"("hvmp_abcdefgh\n")"}}, "bad_request", "that is not a Havelo pairing code"},
      {{{"orgId", R"("bad org")"}}, "bad_request", "invalid organisation, name or labels"},
      {{{"name", R"("")"}}, "bad_request", "invalid organisation, name or labels"},
      {{{"name", R"("tab\there")"}}, "bad_request", "invalid organisation, name or labels"},
      {{{"labels", labels17}, {"orgId", R"("ok")"}}, "bad_request", "invalid organisation, name or labels"},
      {{{"labels", R"(["ok", " lead", "x!"])"}}, "bad_request", R"(invalid label " lead")"},
      {{{"extra", "1"}}, "bad_request", ""},
  };
  for (const Case& c : cases) {
    auto [code, message] = ErrOf(Call(*h, "pair", PairParams(c.over)));
    EXPECT_EQ(code, c.code) << PairParams(c.over);
    // The row with the unknown field leaves its message empty, and then only the code is compared.
    if (!c.message.empty()) {
      EXPECT_EQ(message, c.message) << PairParams(c.over);
    }
  }

  // A step opened directly stands for an enrollment in progress, so parameters that are good by
  // themselves are now refused.
  EnrollStep step = HostAccess::BeginStep(*h, rt::Background(), 85s);
  EXPECT_EQ(ErrOf(Call(*h, "pair", PairParams())),
            std::make_pair(std::string("enroll_in_progress"),
                           std::string("another enrollment is already running on this computer")));
  HostAccess::EndStep(*h, step);
  // Neither the bad parameters nor the refusal got as far as the agent program, and nothing was
  // stored as enabled.
  EXPECT_EQ(Count("pair"), 0u);
  EXPECT_FALSE(Stored().enabled);
}

// A value that fails its check is dropped on its own and the call still succeeds; only parameters
// of the wrong JSON type make it fail.
TEST_F(PersonTest, HelloKeepsOnlyCheckedValuesAndAnswersTheDaemon) {
  ASSERT_TRUE(fs::MkdirPrivate(dir_.Join("app/res")));
  // A directory with the app's name gives a path that is absolute and well formed but does not
  // name a file.
  ASSERT_TRUE(fs::MkdirPrivate(dir_.Join("app/dir/havelo")));
  std::ofstream(dir_.Join("app/HAVELO")) << "x";
  cfg_.remoteHelperId = "com.havelo.desktop.remote";
  auto h = Make();

  // The rows build on each other: the first stores good values and the later ones show that bad or
  // absent values leave them alone, so the order matters. Version 0.2.46 is older than the
  // daemon's 0.2.47 and asks for an upgrade; the same version or none does not.
  struct Case {
    std::string params;
    std::string appPath, resourcesDir;  // stored afterwards
    bool upgradeNeeded;
  } cases[] = {
      {R"({"appPath": )" + Quoted(dir_.Join("app/HAVELO")) + R"(, "resourcesDir": )" +
           Quoted(dir_.Join("app/res")) +
           R"(, "appVersion": "0.2.46", "sessionEnv": {"DISPLAY": ":0", "PATH": "/bin"}})",
       dir_.Join("app/HAVELO"), dir_.Join("app/res"), true},
      // Bad values leave the stored ones; no session variables leave them too.
      {R"({"appPath": "app/HAVELO", "resourcesDir": )" + Quoted(dir_.Join("app/res/")) +
           R"(, "appVersion": "0.2.47"})",
       dir_.Join("app/HAVELO"), dir_.Join("app/res"), false},
      {R"({"appPath": )" + Quoted(dir_.Join("app/../app/HAVELO")) + R"(, "resourcesDir": )" +
           Quoted(dir_.Join("app/HAVELO")) + "}",
       dir_.Join("app/HAVELO"), dir_.Join("app/res"), false},
      {R"({"appPath": )" + Quoted(dir_.Join("app/dir/havelo")) + R"(, "sessionEnv": {"DISPLAY": "x..y:1"}})",
       dir_.Join("app/HAVELO"), dir_.Join("app/res"), false},
  };
  for (const Case& c : cases) {
    auto r = Call(*h, "hello", c.params);
    ASSERT_TRUE(r) << ErrOf(r).second;
    // The host runs inside the test, so the process ID it answers is the test's own.
    EXPECT_EQ(json::Encode(*r), R"({"version":"0.2.47","pid":)" + std::to_string(::getpid()) +
                                    R"(,"upgradeNeeded":)" + (c.upgradeNeeded ? "true" : "false") +
                                    R"(,"remoteHelperId":"com.havelo.desktop.remote"})")
        << c.params;
    EXPECT_EQ(Stored().appPath, c.appPath) << c.params;
    EXPECT_EQ(Stored().resourcesDir, c.resourcesDir) << c.params;
    // PATH from the first row is not kept, and the malformed DISPLAY of the last row does not
    // replace the good one.
    EXPECT_EQ(HostAccess::SessionEnvOnly(*h), (std::map<std::string, std::string>{{"DISPLAY", ":0"}}))
        << c.params;
  }
  EXPECT_EQ(ErrOf(Call(*h, "hello", R"({"sessionEnv": {"DISPLAY": 0}})")).first, "bad_request");
  EXPECT_EQ(Count("status"), 0u);  // no refresh
}

TEST_F(PersonTest, UserRoleMayPauseButNotResume) {
  cfg_.tickEvery = 1h;
  // With this verifier the connections opened below are left with the user role, though they know
  // the token.
  cfg_.ownerVerifier = [](const net::Conn&, const ipc::Peer&) -> Status { return hv::New("not the app"); };
  auto h = Make();
  StartRun(h);
  RawPeer user = Owner();  // proves the token, fails the owner check
  ASSERT_TRUE(user.Send(R"({"id": 1, "method": "resume"})"));
  ipc::Message resumed = Answer(user);
  ASSERT_TRUE(resumed.error);
  EXPECT_EQ(resumed.error->code, "forbidden");
  EXPECT_EQ(resumed.error->message, "resume is not available to this connection");
  ASSERT_TRUE(user.Send(R"({"id": 2, "method": "pause"})"));
  ipc::Message paused = Answer(user);
  ASSERT_FALSE(paused.error) << paused.error->message;
  // The refusal came before the agent program was called.
  EXPECT_EQ(Count("resume"), 0u);
  EXPECT_TRUE(Stored().paused);
}

// The local change is made and recorded whatever the agent says. A missing agent program counts as
// success, while one that runs and fails gives agent_unreachable with the new state still in
// place.
TEST_F(PersonTest, PauseAndResumeChangeStateFirstAndThenReportTheAgent) {
  struct Case {
    std::string script;  // empty: no agent program
    std::string method, code, message;
    bool paused;
  } cases[] = {
      {"", "pause", "", "", true},
      {"", "resume", "", "", false},
      {R"({"pause": {"exit": 1, "stderr": "socket gone"}})", "pause", "agent_unreachable",
       "pause here, but the agent did not confirm: machine: pause exited 1: socket gone", true},
      {R"({"resume": {"exit": 1, "stderr": "socket gone"}})", "resume", "agent_unreachable",
       "resume here, but the agent did not confirm: machine: resume exited 1: socket gone", false},
      {"{}", "pause", "", "", true},
  };
  for (const Case& c : cases) {
    // The file starts with the opposite of the expected value, so a match afterwards can only come
    // from the call.
    std::ofstream(cfg_.paths.StateFile())
        << (c.paused ? R"({"enabled": true})" : R"({"enabled": true, "paused": true})");
    (void)fs::RemoveIfExists(MachineDir() + "/calls.jsonl");
    // The path is set anew in each row, because a row without a script leaves it pointing at
    // nothing.
    cfg_.agentBinary = c.script.empty() ? dir_.Join("no-havelo-machine") : kFakeMachine;
    if (!c.script.empty()) Script(c.script);
    auto h = Make();
    auto r = Call(*h, c.method);
    EXPECT_EQ(ErrOf(r), std::make_pair(c.code, c.message)) << c.method << " " << c.script;
    if (r) {
      EXPECT_EQ(SnapOf(r).paused, c.paused);
    }
    // Checked for the failing rows as well: an agent error does not undo the change.
    EXPECT_EQ(Stored().paused, c.paused);
    EXPECT_EQ(Records().back().kind, c.method);
    if (!c.script.empty()) {
      // The record of calls was deleted at the start of the row, so this counts the row's own call
      // alone.
      EXPECT_EQ(Count(c.method), 1u);
    }
  }
}

// The leases are ended here first, then running commands are stopped and at last the lease is
// released. A failure to stop the commands is only logged, but a failure to release is what the
// person gets to see.
TEST_F(PersonTest, StopLeaseEndsEveryLeaseSeenAndThenReleases) {
  Script(R"({"status": {"stdout": )" + Quoted(kLeasedStatus) + "}}");
  auto h = Make();
  h->Refresh(rt::Background());  // the lease is observed

  auto r = Call(*h, "stopLease");
  ASSERT_TRUE(r) << ErrOf(r).second;
  // The fake still reports the lease as held, so the ended mark is the host's own.
  EXPECT_TRUE(h->Controllers().BrokerState(rt::Background()).lease->ended);
  const auto words = Words();
  const auto stop = std::find(words.begin(), words.end(), "stop-commands");
  ASSERT_NE(stop, words.end());
  // The search starts at stop-commands, so a release recorded earlier would not be found.
  EXPECT_NE(std::find(stop, words.end(), "release"), words.end());  // after stop-commands
  EXPECT_EQ(LastDetail("lease.stop"), "stopped by the person at this computer");

  // A failed stop-commands is logged and the release goes on; a failed
  // release is the answer.
  Script(
      R"({"status": {"stdout": )" + Quoted(kLeasedStatus) +
      R"(}, "stop-commands": {"exit": 1, "stderr": "busy"}, "release": {"exit": 2, "stderr": "offline"}})");
  EXPECT_EQ(
      ErrOf(Call(*h, "stopLease")),
      std::make_pair(std::string("agent_unreachable"),
                     std::string("could not end the lease: machine: release exited 2: offline (use Pause "
                                 "to stop everything)")));
  EXPECT_TRUE(
      Logged("host: stopping running commands before Stop released the lease failed (the release goes "
             "on): machine: stop-commands exited 1: busy"));
  // One release from each of the two calls, the second in spite of the failed stop-commands. The
  // calls are not cleared in between.
  EXPECT_EQ(Count("release"), 2u);
}

TEST_F(PersonTest, StopLeaseWithoutTheAgentProgramFailsAfterEndingTheLeases) {
  Script(R"({"status": {"stdout": )" + Quoted(kLeasedStatus) + "}}");
  auto h = Make();
  h->Refresh(rt::Background());
  const std::string binary = h->Machine().Binary;
  // The path is changed after the refresh, because learning of the lease takes a working program;
  // the missing one is met by stopLease alone.
  h->Machine().Binary = dir_.Join("no-havelo-machine");

  EXPECT_EQ(ErrOf(Call(*h, "stopLease")),
            std::make_pair(std::string("agent_unreachable"),
                           "could not end the lease: " + kMissing + " (use Pause to stop everything)"));
  // The record is there although the answer was an error, as the leases had been ended before the
  // agent was tried.
  EXPECT_EQ(Records().back().kind, "lease.stop");
  h->Machine().Binary = binary;
  EXPECT_TRUE(h->Controllers().BrokerState(rt::Background()).lease->ended);
  // The step before the release could not run either, and the program put back afterwards has no
  // trace of it.
  EXPECT_EQ(Count("stop-commands"), 0u);
}

// The pairing is cleared in all three rows. A missing agent program changes only the audit detail,
// while a revoke that runs and fails makes the answer unpair_partial, so the person learns that
// the server still lists the computer.
TEST_F(PersonTest, UnpairClearsThePairingKeepsTheRestAndReportsARevokeFailure) {
  struct Case {
    std::string script;  // empty: no agent program
    std::string code, message, detail;
  } cases[] = {
      {"{}", "", "", "this computer was removed from Havelo"},
      {"", "", "", "this computer was removed from Havelo; the server could not be told: " + kMissing},
      {R"({"revoke": {"exit": 1, "stderr": "offline with )" + kCode + R"("}})", "unpair_partial",
       "removed here, but Havelo could not be told (machine: revoke exited 1: offline with [REDACTED]); "
       "remove it in "
       "Settings > Machines too",
       "this computer was removed from Havelo; the server could not be told: machine: revoke exited 1: "
       "offline "
       "with [REDACTED]"},
  };
  for (const Case& c : cases) {
    // Fills the pairing fields and the others alike, so that the checks below can tell what is
    // cleared from what is kept.
    std::ofstream(cfg_.paths.StateFile())
        << R"({"enabled": true, "paused": true, "apiUrl": "https://a.example", "orgId": "o1", "orgIds": ["o1"],)"
           R"( "appPath": "/x/havelo", "pairedAt": "2024-01-01T00:00:00Z", "enrollBegunAt": "2024-01-01T00:00:00Z",)"
           R"( "enrollingSince": "2024-01-01T00:00:00Z", "consentGateFile": "/c/consent-gate.json",)"
           R"( "blockedPrincipals": [{"kind": "user", "id": "u9"}]})";
    std::ofstream(cfg_.paths.GrantsFile()) << "{}";
    cfg_.agentBinary = c.script.empty() ? dir_.Join("no-havelo-machine") : kFakeMachine;
    if (!c.script.empty()) Script(c.script);
    auto h = Make();
    // This host did not do the pairing and so has not met the code. It has to be told, or the
    // agent's error output would show it in the answer and the audit log.
    HostAccess::Redact(*h, kCode);

    auto r = Call(*h, "unpair");
    EXPECT_EQ(ErrOf(r), std::make_pair(c.code, c.message)) << c.script;
    if (r) {
      EXPECT_FALSE(SnapOf(r).enabled);
    }
    const Persisted st = Stored();
    EXPECT_FALSE(st.enabled);
    EXPECT_FALSE(st.paused);
    // The fields that describe the pairing and its enrollment go; the addresses, the
    // organizations, the app's path and the consent file stay.
    EXPECT_TRUE(st.pairedAt.IsZero());
    EXPECT_FALSE(st.enrollBegunAt);
    EXPECT_FALSE(st.enrollingSince);
    EXPECT_EQ(st.apiUrl, "https://a.example");
    EXPECT_EQ(st.orgId, "o1");
    EXPECT_EQ(st.orgIds, std::vector<std::string>{"o1"});
    EXPECT_EQ(st.appPath, "/x/havelo");
    EXPECT_EQ(st.consentGateFile, "/c/consent-gate.json");
    // A person who was blocked before stays blocked when the computer is paired again.
    EXPECT_EQ(st.blockedPrincipals.size(), 1u);
    // The grants file goes as a whole, even when the server could not be told.
    EXPECT_FALSE(fs::Exists(cfg_.paths.GrantsFile()));
    EXPECT_EQ(LastDetail("unpair"), c.detail);
  }
}

// The call must abort the step at once but answer only after the step has ended; both halves are
// checked while the test holds the step open.
TEST_F(PersonTest, PauseAndUnpairStopARunningStepAndWaitForIt) {
  for (const std::string method : {"pause", "unpair"}) {
    auto h = Make();
    EnrollStep step = HostAccess::BeginStep(*h, rt::Background(), 25s);
    // The first value says whether a step runs. The number is 0 on each new host and 1 after its
    // step was stopped.
    EXPECT_EQ(HostAccess::Enrolling(*h), std::make_pair(true, uint64_t{0}));
    // The step notices the abort and unwinds when the test lets it.
    rt::Event release;
    // Plays the step on its own thread: it wakes when its context is aborted, then waits for the
    // test's signal before it ends.
    auto unwound = std::async(std::launch::async, [&] {
      step.ctx->Wait();
      release.Wait();
      HostAccess::EndStep(*h, step);
    });

    // The call blocks until the step ends, so it needs a thread of its own while the test goes on.
    auto answered = std::async(std::launch::async, [&] { return Call(*h, method); });
    ASSERT_TRUE(Eventually([&] { return step.ctx->Done(); }));
    // The context is already aborted here, so the missing answer shows that the call waits for the
    // unwinding and not just for the abort.
    EXPECT_EQ(answered.wait_for(300ms), std::future_status::timeout) << method;
    release.Set();
    ASSERT_EQ(answered.wait_for(60s), std::future_status::ready);
    auto r = answered.get();
    ASSERT_TRUE(r) << ErrOf(r).second;
    unwound.get();
    // Ending the step sets its done event and also finishes the context of its time budget.
    EXPECT_TRUE(step.done->IsSet());
    EXPECT_TRUE(step.budget->Done());
    EXPECT_EQ(HostAccess::Enrolling(*h), std::make_pair(false, uint64_t{1}));
  }
  // The stopped step left nothing paired: pause had nothing to tell the
  // agent.
  EXPECT_EQ(Count("pause"), 0u);
  // Both rounds write to the same record of calls. Unlike pause, unpair calls the agent even
  // though nothing was paired.
  EXPECT_EQ(Count("revoke"), 1u);
}

TEST_F(PersonTest, PauseWaitsAtMost45sForAStepThatDoesNotUnwind) {
  auto h = Make();
  // The step's 85 seconds are longer than the wait, so the step's own budget cannot be what lets
  // the pause go.
  EnrollStep step = HostAccess::BeginStep(*h, rt::Background(), 85s);
  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  // The context comes from a structured binding, which a lambda cannot portably capture by
  // reference, so it is copied under a new name.
  auto paused = std::async(std::launch::async, [&, c = ctx] { return Call(*h, "pause", "", c); });

  // The wait has read the clock once it hangs on the request's context.
  ASSERT_TRUE(Eventually([c = ctx] { return rt::detail::CallbackCount(*c) > 0; }));
  EXPECT_TRUE(step.ctx->Done());  // aborted
  // At 44 seconds the call still hangs and one second later it returns, which places the limit
  // between the two. Had the clock moved before the wait read it, the 45 seconds would have
  // started later and the call would not return.
  clock_.Advance(44s);
  EXPECT_EQ(paused.wait_for(200ms), std::future_status::timeout);
  clock_.Advance(1s);
  ASSERT_EQ(paused.wait_for(30s), std::future_status::ready);
  auto r = paused.get();
  // Running out of patience with the step is no error; the pause itself has been made.
  EXPECT_TRUE(r) << ErrOf(r).second;
  EXPECT_EQ(Count("pause"), 0u);                   // the step still runs and nothing is enabled
  EXPECT_EQ(rt::detail::CallbackCount(*ctx), 0u);  // the wait's timer is gone
  cancel();
  HostAccess::EndStep(*h, step);
  HostAccess::EndStep(*h, step);  // a second end changes nothing
  EXPECT_EQ(HostAccess::Enrolling(*h), std::make_pair(false, uint64_t{1}));
}

TEST_F(PersonTest, RunsShutdownWaitsForARunningStep) {
  cfg_.tickEvery = 1h;
  auto h = Make();
  StartRun(h);
  // An add step: counted, but nothing the run's end can abort.
  EnrollStep step = HostAccess::BeginStep(*h, rt::Background(), std::nullopt);
  EXPECT_FALSE(step.ctx);
  cancelRun_();
  EXPECT_EQ(ran_.wait_for(300ms), std::future_status::timeout);
  // The stop record is written after the last step has ended, so it must not be there yet.
  EXPECT_NE(AuditKinds().back(), "host.stop");
  HostAccess::EndStep(*h, step);
  ASSERT_EQ(ran_.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(AuditKinds().back(), "host.stop");
}

}  // namespace
}  // namespace hv::agentd::host
