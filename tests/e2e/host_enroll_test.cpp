// Enrolment through the in-process host with the fake havelo-machine: the
// begin, the completion with its rollbacks, adding organizations, the
// clean-up at start, on the tick and at shutdown.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "apps/desktop/agent/internal/host/host_fixture.h"
#include "apps/desktop/agent/internal/enroll/enroll.h"
#include "apps/desktop/agent/internal/host/state.h"
#include "testing/fake-service/fake_service.h"
#include "testing/support/processes.h"

namespace hv::agentd::host {
namespace {

using namespace hosttest;  // NOLINT(google-build-using-namespace)

const std::string kKey(43, 'K');
const std::string kSecret = "hvmx_" + std::string(43, 's');

// A scripted answer printing `doc`, with more keys of the fake's entry.
std::string Out(const std::string& doc, const std::string& more = "") {
  return "{\"stdout\":" + json::Encode(doc) + more + "}";
}
std::string Refusal(const std::string& code, const std::string& message) {
  return Out(R"({"error":{"code":")" + code + R"(","message":)" + json::Encode(message) + "}}", ",\"exit\":1");
}
std::string Identity(const std::string& os = "darwin", const std::string& hostname = "box",
                     const std::string& version = "1.0") {
  return Out(R"({"publicKey":")" + kKey + R"(","hostname":)" + json::Encode(hostname) + R"(,"os":")" + os +
             R"(","arch":"amd64","agentVersion":)" + json::Encode(version) + "}");
}
std::string Machines(const std::vector<std::pair<std::string, std::string>>& ms) {
  std::string out = R"({"enrollmentId":"enr-1","machines":[)";
  for (size_t i = 0; i < ms.size(); ++i) {
    out += (i ? "," : "") + std::string(R"({"id":")") + ms[i].first + R"(","orgId":")" + ms[i].second + "\"}";
  }
  return out + "]}";
}

class EnrollTest : public HostTest {
 protected:
  EnrollTest() {
    cfg_.tickEvery = 1h;
    cfg_.installCheckEvery = 1h;
    // Before the exchange the agent is not paired; afterwards (the file
    // "enrolled") it is, online, until revoked.
    words_["status"] = R"({"when":"enrolled","then":)" +
                       Out(R"({"paired":true,"online":true,"machineId":"m1","orgId":"o1"})") + R"(,"else":)" +
                       Out(R"({"paired":false})") + "}";
    words_["identity"] = Identity();
    words_["enroll"] = Out(Machines({{"m1", "o1"}}), R"(,"touch":"enrolled")");
    words_["revoke"] = R"({"remove":"enrolled"})";
    words_["run"] = R"({"sleep":60})";
  }

  void Apply() {
    std::string s = "{";
    for (const auto& [w, e] : words_) s += (s.size() > 1 ? "," : "") + json::Encode(w) + ":" + e;
    Script(s + "}");
  }
  void Start() {
    Apply();
    host_ = Make();
    StartRun(host_);
    owner_ = Owner();
  }
  ipc::Message Call(const std::string& method, const std::string& params = "{}") {
    EXPECT_TRUE(owner_.Send(R"({"id":)" + std::to_string(++id_) + R"(,"method":")" + method +
                            R"(","params":)" + params + "}"));
    return Answer(owner_);
  }
  // The answer, with the host clock moving 10 s every 20 ms once the agent
  // has run `after` once more, for the waits that follow the host clock
  // (twenty polls a step, one taken: the ticker drops what it missed). When
  // `ready` is given, the clock stands still until it holds too. The clock
  // moves only while the host sleeps on it beyond what slept before the
  // call, and no agent command of the host other than the supervised run
  // is there: however slowly a command or the host's own work goes, no
  // time passes that the host did not wait for.
  ipc::Message CallPumping(const std::string& method, const std::string& params, const std::string& after,
                           const std::function<bool()>& ready = nullptr) {
    std::atomic<bool> done{false};
    const size_t before = Count(after);
    const size_t sleepers = clock_.Sleepers();
    std::thread pump([&] {
      while (!done && (Count(after) == before || (ready && !ready()))) std::this_thread::sleep_for(20ms);
      while (!done) {
        if (clock_.Sleepers() > sleepers && !CommandRunning()) clock_.Advance(10s);
        std::this_thread::sleep_for(20ms);
      }
    });
    ipc::Message m = Call(method, params);
    done = true;
    pump.join();
    return m;
  }
  // Whether a command the host started, its supervised run aside, is still
  // there: a child of this test process (the host runs in it) from its
  // fork until it is reaped, so a command on a busy machine counts before
  // it has written a word, and no pid another process reuses counts.
  bool CommandRunning() const {
    for (const auto& p : testsupport::Processes(::getpid())) {
      if (p.cmdline.find(std::string("\0run\0", 5)) == std::string::npos) return true;
    }
    return false;
  }
  // Whether the agent run that touched `marker` (which holds its process
  // id) has ended and been reaped by the supervisor.
  bool Reaped(const std::string& marker) const {
    const std::string pid = Slurp(MachineDir() + "/" + marker);
    if (pid.empty()) return false;
    for (const auto& p : testsupport::Processes(::getpid())) {
      if (p.pid == std::stoi(pid)) return false;
    }
    return true;
  }
  std::string CompleteParams(const std::string& url = "http://localhost:8080") const {
    return R"({"apiUrl":")" + url + R"(","enrollSecret":")" + kSecret + "\"}";
  }
  Persisted State() const { return LoadState(cfg_.paths.StateFile()).st; }
  std::vector<audit::Record> Records() const {
    std::vector<audit::Record> out;
    std::ifstream in(dir_.Join("logs/audit.jsonl"));
    for (std::string line; std::getline(in, line);) out.push_back(*json::Decode<audit::Record>(line));
    return out;
  }
  std::vector<std::string> Details(const std::string& kind) const {
    std::vector<std::string> out;
    for (const auto& r : Records()) {
      if (r.kind == kind) out.push_back(r.detail);
    }
    return out;
  }
  static void ExpectError(const ipc::Message& m, const std::string& code, const std::string& message) {
    ASSERT_TRUE(m.error) << m.result.bytes;
    EXPECT_EQ(m.error->code, code);
    EXPECT_EQ(m.error->message, message);
  }
  // Rolled back: the agent told to forget, nothing of the enrolment kept.
  void ExpectRolledBack(const std::string& reason) {
    EXPECT_GE(Count("revoke"), 1u);
    const Persisted st = State();
    EXPECT_FALSE(st.enabled);
    EXPECT_TRUE(st.apiUrl.empty());
    EXPECT_TRUE(st.orgIds.empty());
    EXPECT_FALSE(st.enrollBegunAt);
    EXPECT_FALSE(st.enrollingSince);
    EXPECT_EQ(Details("enroll.rollback"), std::vector<std::string>{reason});
  }

  std::map<std::string, std::string> words_;
  std::shared_ptr<Host> host_;
  RawPeer owner_;
  int id_ = 0;
};

TEST_F(EnrollTest, BeginThenCompleteWithinTheWindowEnrolsAndWaitsForTheAgent) {
  Start();
  // A pause before the begin is no stop of this enrolment.
  HostAccess::InterruptEnroll(*host_);
  ipc::Message begun = Call("enroll.begin", R"({"ignored":true})");
  ASSERT_FALSE(begun.error) << begun.error->message;
  EXPECT_EQ(json::Decode<machine::MachineIdentity>(begun.result.bytes)->publicKey, kKey);
  EXPECT_TRUE(State().enrollBegunAt);
  EXPECT_EQ(Details("enroll.begin"),
            std::vector<std::string>{"device key KKKKKKKK... made on this computer; waiting for the signed-in app "
                                     "to start the enrollment"});

  // Exactly the window still counts as inside.
  clock_.Advance(10min);
  ipc::Message done = CallPumping("enroll.complete", R"({"apiUrl":"http://localhost:8080","enrollSecret":")" +
                                                         kSecret + R"(","fullPower":true})",
                                   "resume");
  ASSERT_FALSE(done.error) << done.error->message;
  EXPECT_EQ(done.result.bytes,
            R"({"enrollmentId":"enr-1","machines":[{"id":"m1","orgId":"o1"}],"connected":true,)"
            R"("fullPower":{"requested":true,"applied":false,"note":"Full power is opened only by the person at )"
            R"(this computer typing the confirmation phrase; the computer stays at its normal level until then"}})");

  const Persisted st = State();
  EXPECT_TRUE(st.enabled);
  EXPECT_EQ(st.apiUrl, "http://localhost:8080");
  EXPECT_EQ(st.orgId, "o1");
  EXPECT_EQ(st.orgIds, std::vector<std::string>{"o1"});
  EXPECT_FALSE(st.enrollBegunAt);
  EXPECT_FALSE(st.enrollingSince);
  EXPECT_EQ(Details("enroll"), std::vector<std::string>{"enrolled as machine id m1 in org id o1"});
  EXPECT_EQ(Details("enroll.full_power").size(), 1u);
  // The exchange ran after the status check, with the secret on standard
  // input, and the earlier pause was cleared before the commit.
  auto w = Words();
  auto at = [&](const std::string& word) { return std::find(w.begin(), w.end(), word) - w.begin(); };
  EXPECT_LT(at("enroll"), at("resume"));
  EXPECT_EQ(HostAccess::AgentEnv(*host_), std::vector<std::string>{"HAVELO_MACHINE_INSECURE_LOOPBACK=1"});
  // The secret never reaches the audit log.
  EXPECT_EQ(Slurp(dir_.Join("logs/audit.jsonl")).find(kSecret), std::string::npos);
}

TEST_F(EnrollTest, BeginRefusals) {
  struct Case {
    std::string name;
    std::string identity;  // the identity entry
    std::string status;    // the status entry; empty: the default
    std::string code, message;
    std::vector<std::string> failedDetails;  // enroll.begin.failed entries
    size_t revokes;
  };
  const std::string forgotten = "; the unused device key was forgotten";
  const std::string longText(1000, 'x');
  const std::vector<Case> cases = {
      {"paired agent", Identity(), Out(R"({"paired":true})"), "already_enrolled",
       "this computer is already enrolled in Havelo; turn remote control off first", {}, 0},
      {"bad key", Out(R"({"publicKey":"short","hostname":"h","os":"darwin","arch":"amd64"})"), "", "enroll_failed",
       "the Havelo agent answered without a usable device key",
       {"the agent's identity was not a usable device key" + forgotten}, 1},
      {"host name of 256 bytes", Identity("darwin", std::string(256, 'h')), "", "enroll_failed",
       "the Havelo agent answered without a usable device key",
       {"the agent's identity was not a usable device key" + forgotten}, 1},
      {"version of 65 bytes", Identity("darwin", "box", std::string(65, 'v')), "", "enroll_failed",
       "the Havelo agent answered without a usable device key",
       {"the agent's identity was not a usable device key" + forgotten}, 1},
      {"freebsd", Identity("freebsd"), "", "unsupported_platform",
       "Havelo remote control does not support this kind of computer yet (freebsd amd64)",
       {"unsupported_platform: freebsd/amd64", "this kind of computer cannot enroll" + forgotten}, 1},
      {"refusal passed through", Refusal("limit", "too many computers"), "", "limit", "too many computers",
       {"the agent could not make a device key" + forgotten, "limit: too many computers"}, 1},
      {"refusal not passed through", Refusal("bad_secret", "no"), "", "enroll_failed",
       "the Havelo agent could not complete the enrollment (machine: identity: no (bad_secret))",
       {"the agent could not make a device key" + forgotten, "enroll_failed: machine: identity: no (bad_secret)"}, 1},
      {"long error text", Refusal("other", longText), "", "enroll_failed",
       "the Havelo agent could not complete the enrollment (" + ("machine: identity: " + longText).substr(0, 300) +
           ")",
       {"the agent could not make a device key" + forgotten,
        "enroll_failed: " + ("machine: identity: " + longText).substr(0, 300)},
       1},
  };
  Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    words_["identity"] = c.identity;
    words_["status"] = c.status.empty() ? Out(R"({"paired":false})") : c.status;
    Apply();
    const size_t revokes = Count("revoke");
    const size_t failed = Details("enroll.begin.failed").size();
    ipc::Message m = Call("enroll.begin");
    ExpectError(m, c.code, c.message);
    auto details = Details("enroll.begin.failed");
    EXPECT_EQ(std::vector<std::string>(details.begin() + static_cast<long>(failed), details.end()),
              c.failedDetails);
    EXPECT_EQ(Count("revoke") - revokes, c.revokes);
    EXPECT_FALSE(State().enrollBegunAt);
  }
  // A second begin that fails while the first one's stamp waits leaves
  // the key alone.
  words_["identity"] = Identity();
  Apply();
  ASSERT_FALSE(Call("enroll.begin").error);
  words_["identity"] = Identity("freebsd");
  Apply();
  const size_t revokes = Count("revoke");
  ExpectError(Call("enroll.begin"), "unsupported_platform",
              "Havelo remote control does not support this kind of computer yet (freebsd amd64)");
  EXPECT_EQ(Count("revoke"), revokes);
  EXPECT_EQ(Details("enroll.begin.failed").back(), "this kind of computer cannot enroll");
  EXPECT_TRUE(State().enrollBegunAt);
}

TEST_F(EnrollTest, ABeginCutShortWhileTheAgentMakesItsKey) {
  struct Case {
    std::string name;
    std::function<void(Host&)> cut;
    std::string code, message, failed;
  };
  const std::vector<Case> cases = {
      {"the person's stop", [](Host& h) { HostAccess::InterruptEnroll(h); }, "interrupted",
       "remote control was turned off or paused at this computer, or the host stopped, while this computer "
       "was "
       "getting ready to enroll; nothing was kept",
       "interrupted: the begin was interrupted (remote control turned off or paused at this computer, or the "
       "host "
       "stopping); the unused device key was forgotten"},
      {"the budget", [this](Host&) { clock_.Advance(25s + 1ms); }, "timed_out",
       "the agent did not make a device key within 25s; nothing was kept",
       "timed_out: the agent did not make a device key within 25s; the unused device key was forgotten"},
  };
  // The identity command runs until the step ends it.
  words_["identity"] = R"({"until":"never"})";
  Start();
  RawPeer other = Owner();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t identities = Count("identity");
    ASSERT_TRUE(owner_.Send(R"({"id":)" + std::to_string(++id_) + R"(,"method":"enroll.begin"})"));
    ASSERT_TRUE(Eventually([&] { return Count("identity") > identities; }));
    // One step at a time.
    for (const std::string method : {"enroll.begin", "enroll.add.begin"}) {
      ASSERT_TRUE(other.Send(R"({"id":1,"method":")" + method + "\"}"));
      ipc::Message busy = Answer(other);
      ASSERT_TRUE(busy.error);
      EXPECT_EQ(busy.error->code, "enroll_in_progress") << method;
    }
    c.cut(*host_);
    ExpectError(Answer(owner_), c.code, c.message);
    EXPECT_EQ(Details("enroll.begin.failed").back(), c.failed);
    EXPECT_FALSE(State().enrollBegunAt);
  }
}

TEST_F(EnrollTest, CompleteFailuresRollBack) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> words;
    std::string code, message, reason;
  };
  std::vector<std::pair<std::string, std::string>> eleven;
  for (int i = 0; i < 11; ++i) eleven.emplace_back("m" + std::to_string(i), "o" + std::to_string(i));
  const std::vector<Case> cases = {
      {"11 machines",
       {{"enroll", Out(Machines(eleven), R"(,"touch":"enrolled")")}},
       "enroll_failed",
       "the agent did not name every enrolled machine",
       "the agent's answer named an invalid number of machines"},
      {"organizations differing in case",
       {{"enroll", Out(Machines({{"m1", "org"}, {"m2", "ORG"}}), R"(,"touch":"enrolled")")}},
       "enroll_failed",
       "the agent did not name distinct enrolled machines",
       "the agent's answer named invalid or duplicate machines"},
      {"exchange refused",
       {{"enroll", Refusal("enrollment_invalid", "used")}},
       "enrollment_invalid",
       "used",
       "the exchange failed"},
      {"resume failing",
       {{"resume", Refusal("", "stuck")}},
       "enroll_failed",
       "the Havelo agent could not clear an earlier pause (machine: resume: stuck ())",
       "the agent could not clear an earlier pause"},
      {"status failing",
       {{"status", Refusal("", "broken")}},
       "enroll_failed",
       "the Havelo agent could not say whether this computer is already enrolled (machine: status: broken ())",
       "the agent could not say whether this computer is already enrolled"},
  };
  Start();
  const std::map<std::string, std::string> defaults = words_;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    words_ = defaults;
    Apply();
    ASSERT_FALSE(Call("enroll.begin").error);
    for (const auto& [w, e] : c.words) words_[w] = e;
    Apply();
    const size_t rollbacks = Details("enroll.rollback").size();
    ExpectError(Call("enroll.complete", CompleteParams()), c.code, c.message);
    auto reasons = Details("enroll.rollback");
    ASSERT_EQ(reasons.size(), rollbacks + 1);
    EXPECT_EQ(reasons.back(), c.reason);
    EXPECT_FALSE(State().enabled);
    EXPECT_FALSE(State().enrollingSince);
    // Nothing waits any more: the app must begin again.
    ExpectError(Call("enroll.complete", CompleteParams()), "enroll_not_begun",
                "start the enrollment again: this computer's device key is not waiting for one");
  }
}

TEST_F(EnrollTest, APauseBetweenBeginAndCompleteStopsItBeforeTheExchange) {
  Start();
  ASSERT_FALSE(Call("enroll.begin").error);
  HostAccess::InterruptEnroll(*host_);
  ExpectError(Call("enroll.complete", CompleteParams()), "interrupted",
              "remote control was turned off or paused at this computer while it was being enrolled; nothing was "
              "kept");
  EXPECT_EQ(Count("enroll"), 0u);
  ExpectRolledBack("the person turned remote control off or paused it while this computer was being enrolled");
  EXPECT_EQ(Details("enroll.failed"),
            std::vector<std::string>{"interrupted: the person stopped remote control during the enrollment"});
}

TEST_F(EnrollTest, CompleteAfterTheWindowOrWithBadParamsIsRefused) {
  Start();
  ASSERT_FALSE(Call("enroll.begin").error);
  struct Case {
    std::string params, code, message;
  };
  const std::vector<Case> cases = {
      {R"({"apiUrl":"http://example.com","enrollSecret":")" + kSecret + "\"}", "bad_request",
       "the server URL must be https (plain http is accepted only for localhost)"},
      {R"({"apiUrl":"https://example.com","enrollSecret":"hvmx_short"})", "bad_request",
       "that is not a Havelo enrollment secret"},
  };
  for (const auto& c : cases) ExpectError(Call("enroll.complete", c.params), c.code, c.message);
  ASSERT_TRUE(Call("enroll.complete", R"({"apiUrl":1})").error);
  clock_.Advance(10min + 1s);
  ExpectError(Call("enroll.complete", CompleteParams()), "enroll_not_begun",
              "start the enrollment again: this computer's device key is not waiting for one");
  EXPECT_EQ(Count("enroll"), 0u);
}

TEST_F(EnrollTest, AnAgentPairedOnItsOwnKeepsItsEnrolment) {
  Start();
  ExpectError(Call("enroll.add.begin"), "enroll_in_progress", "an enrolled, idle computer is required");
  ASSERT_FALSE(Call("enroll.begin").error);
  words_["status"] = Out(R"({"paired":true})");
  Apply();
  ExpectError(Call("enroll.complete", CompleteParams()), "already_enrolled",
              "this computer is already enrolled in Havelo; turn remote control off first");
  EXPECT_EQ(Count("enroll"), 0u);
  EXPECT_EQ(Count("revoke"), 0u);
  EXPECT_TRUE(Details("enroll.rollback").empty());
  EXPECT_FALSE(State().enrollingSince);
  EXPECT_FALSE(State().enrollBegunAt);
}

TEST_F(EnrollTest, AStateThatCannotBeSavedRollsBackBeforeTheExchange) {
  Start();
  ASSERT_FALSE(Call("enroll.begin").error);
  // No file can be renamed over a folder.
  ASSERT_EQ(::unlink(cfg_.paths.StateFile().c_str()), 0);
  ASSERT_TRUE(fs::MkdirPrivate(cfg_.paths.StateFile()));
  ExpectError(Call("enroll.complete", CompleteParams()), "state_write_failed",
              "could not store the enrollment on this computer");
  EXPECT_EQ(Count("enroll"), 0u);
  EXPECT_EQ(Details("enroll.rollback"), std::vector<std::string>{"the host could not save its own state"});
}

TEST_F(EnrollTest, TheCommitsAuditRefusedRollsBack) {
  Start();
  ASSERT_FALSE(Call("enroll.begin").error);
  // The log cannot be written once a folder stands where it was.
  const std::string log = dir_.Join("logs/audit.jsonl");
  ASSERT_EQ(::rename(log.c_str(), (log + ".old").c_str()), 0);
  ASSERT_TRUE(fs::MkdirPrivate(log));
  ExpectError(Call("enroll.complete", CompleteParams()), "audit_failed",
              "could not record the enrollment in this computer's audit log; nothing was kept");
  EXPECT_GE(Count("revoke"), 1u);
  EXPECT_FALSE(State().enabled);
  EXPECT_FALSE(State().enrollingSince);
}

TEST_F(EnrollTest, TheAgentNotOnlineWithinTheWaitRollsBack) {
  words_["status"] = R"({"when":"enrolled","then":)" +
                     Out(R"({"paired":true,"online":false,"machineId":"m1","orgId":"o1"})") + R"(,"else":)" +
                     Out(R"({"paired":false})") + "}";
  Start();
  ASSERT_FALSE(Call("enroll.begin").error);
  const std::string text =
      "this computer enrolled but its agent did not come online within 45s (it did not reach Havelo); nothing was "
      "kept";
  ExpectError(CallPumping("enroll.complete", CompleteParams(), "resume"), "not_connected", text);
  ExpectRolledBack(text);
  EXPECT_EQ(Details("enroll.failed"), std::vector<std::string>{"not_connected: " + text});
}

TEST_F(EnrollTest, TheBudgetEndingDuringTheWaitIsATimeout) {
  cfg_.connectTimeout = 100s;
  words_["status"] = R"({"when":"enrolled","then":)" + Out(R"({"paired":true,"online":false})") +
                     R"(,"else":)" + Out(R"({"paired":false})") + "}";
  Start();
  ASSERT_FALSE(Call("enroll.begin").error);
  ExpectError(CallPumping("enroll.complete", CompleteParams(), "resume"), "timed_out",
              "the enrollment did not finish within 1m25s; nothing was kept");
  ExpectRolledBack("the enrollment ended before its agent came online; nothing was kept");
  EXPECT_EQ(Details("enroll.failed"), std::vector<std::string>{"timed_out"});
}

// Online in the agent's own words is not enough: the supervisor must
// report it running.
TEST_F(EnrollTest, AnAgentOnlineButNotRunningUnderTheHostIsNotConnected) {
  // The supervised run says it has nothing to run and leaves; once that
  // run of an enrolled machine has ended and the supervisor has reaped it,
  // the status claims to be online (before, the supervisor may still
  // rightly report it running).
  words_["run"] = R"({"when":"enrolled","then":{"touch":"ran","exit":3},"else":{"exit":3}})";
  words_["status"] = R"({"whenGone":"ran","then":)" +
                     Out(R"({"paired":true,"online":true,"machineId":"m1","orgId":"o1"})") + R"(,"else":)" +
                     Out(R"({"paired":false})") + "}";
  Start();
  ASSERT_FALSE(Call("enroll.begin").error);
  const std::string text =
      "this computer enrolled but its agent did not come online within 45s (it is not running under the host); "
      "nothing was kept";
  // The host's clock stands still until then: the wait cannot run out
  // before the run has ended, however slowly it starts.
  ExpectError(CallPumping("enroll.complete", CompleteParams(), "resume", [&] { return Reaped("ran"); }),
              "not_connected", text);
  EXPECT_GE(Count("run"), 1u);
  ExpectRolledBack(text);
}

// An agent program that vanishes after the exchange: its resume is passed
// over, the commit is made, and the wait for the connection undoes it.
TEST_F(EnrollTest, AnAgentProgramGoneAfterTheExchangeIsCommittedThenRolledBack) {
  const std::string copy = MachineDir() + "/agent";
  std::ofstream(copy) << Slurp(kFakeMachine);
  ASSERT_EQ(::chmod(copy.c_str(), 0700), 0);
  cfg_.agentBinary = copy;
  words_["enroll"] = Out(Machines({{"m1", "o1"}}), R"(,"touch":"enrolled","remove":"agent")");
  Start();
  ASSERT_FALSE(Call("enroll.begin").error);
  ipc::Message m = CallPumping("enroll.complete", CompleteParams(), "enroll");
  ASSERT_TRUE(m.error);
  EXPECT_EQ(m.error->code, "not_connected");
  EXPECT_EQ(Count("resume"), 0u);
  EXPECT_EQ(Details("enroll"), std::vector<std::string>{"enrolled as machine id m1 in org id o1"});
  const Persisted st = State();
  EXPECT_FALSE(st.enabled);
  EXPECT_FALSE(st.enrollingSince);
  ASSERT_EQ(Details("enroll.rollback").size(), 1u);
  EXPECT_EQ(Details("enroll.rollback")[0], m.error->message);
}

// The host's stop ends a running exchange as an interruption, not a
// timeout, and the enrolment is undone within the rollback's own limit.
TEST_F(EnrollTest, AHostStoppingDuringTheExchangeIsAnInterruption) {
  words_["enroll"] = R"({"until":"never"})";
  Start();
  ASSERT_FALSE(Call("enroll.begin").error);
  ASSERT_TRUE(owner_.Send(R"({"id":99,"method":"enroll.complete","params":)" + CompleteParams() + "}"));
  ASSERT_TRUE(Eventually([&] { return Count("enroll") >= 1; }));
  // The answer may not outlive the stop; the record says what it was.
  ASSERT_TRUE(StopRun());
  ExpectRolledBack("the exchange failed");
  EXPECT_EQ(Details("enroll.failed"), std::vector<std::string>{"interrupted"});
}

TEST_F(EnrollTest, OnceTheHostIsStoppingNoStepStartsAndNothingIsWritten) {
  Start();
  ASSERT_FALSE(Call("enroll.begin").error);
  // Marked as the run's end marks it, before it waits for running steps.
  HostAccess::MarkStopping(*host_);
  const size_t records = Records().size();
  const size_t calls = Words().size();
  const Persisted before = State();
  for (const auto& [method, params] : std::vector<std::pair<std::string, std::string>>{
           {"enroll.begin", "{}"}, {"enroll.complete", CompleteParams()}}) {
    SCOPED_TRACE(method);
    ExpectError(Call(method, params), "interrupted", "the host is stopping; nothing was started");
    EXPECT_EQ(Records().size(), records);
    EXPECT_EQ(Words().size(), calls);
    EXPECT_EQ(json::Encode(State()), json::Encode(before));
  }
}

TEST_F(EnrollTest, AHostKilledWhileCompletingRollsBackAtItsNextStartBeforeTheAgentRuns) {
  Persisted st;
  st.apiUrl = "https://example.com";
  st.enrollingSince = gotime::Time::FromTimePoint(clock_.Now());
  ASSERT_TRUE(SaveState(cfg_.paths.StateFile(), st));
  Start();
  ASSERT_TRUE(Eventually([&] { return Count("run") >= 1; }));
  auto w = Words();
  EXPECT_LT(std::find(w.begin(), w.end(), "revoke"), std::find(w.begin(), w.end(), "run"));
  ExpectRolledBack("found an enrollment this host began and never finished (it stopped part-way)");
}

TEST_F(EnrollTest, WithoutTheAgentProgramTheHalfDoneStampStays) {
  cfg_.agentBinary = dir_.Join("missing");
  Persisted st;
  st.enrollingSince = gotime::Time::FromTimePoint(clock_.Now());
  ASSERT_TRUE(SaveState(cfg_.paths.StateFile(), st));
  Start();
  ExpectError(Call("enroll.begin"), "agent_missing", "the Havelo agent is not installed with this app");
  ASSERT_TRUE(StopRun());
  EXPECT_TRUE(State().enrollingSince);
  EXPECT_TRUE(Details("enroll.rollback").empty());
}

TEST_F(EnrollTest, ABegunKeyExpiresOnTheFirstTickAfterTheWindow) {
  cfg_.tickEvery = 1s;
  Start();
  ASSERT_TRUE(Eventually([&] { return Count("status") >= 1; }));  // the first refresh
  ASSERT_FALSE(Call("enroll.begin").error);

  size_t statuses = Count("status");
  clock_.Advance(10min);
  ASSERT_TRUE(Eventually([&] { return Count("status") > statuses; }));
  EXPECT_EQ(Count("revoke"), 0u);
  EXPECT_TRUE(State().enrollBegunAt);

  clock_.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return !Details("enroll.rollback").empty(); }));
  ExpectRolledBack("no enroll.complete arrived within the enrollment window");
}

TEST_F(EnrollTest, ShutdownDropsAnUnusedBeginAndStopsAfterItsAnswer) {
  Start();
  ASSERT_FALSE(Call("enroll.begin").error);
  ipc::Message m = Call("shutdown");
  ASSERT_FALSE(m.error);
  EXPECT_EQ(m.result.bytes, R"({"stopping":true})");
  // The stop waits on the host's clock, from the answer on.
  EXPECT_NE(ran_.wait_for(0s), std::future_status::ready);
  ASSERT_TRUE(Eventually([&] {
    clock_.Advance(100ms);
    return ran_.wait_for(0s) == std::future_status::ready;
  }));
  ExpectRolledBack("the host is shutting down with an enrollment begun and never completed");
  auto kinds = AuditKinds();
  auto shut = std::find(kinds.begin(), kinds.end(), "host.shutdown");
  ASSERT_NE(shut, kinds.end());
  EXPECT_EQ(*(shut + 1), "enroll.rollback");
  EXPECT_EQ(kinds.back(), "host.stop");
}

TEST_F(EnrollTest, AddingOrganizations) {
  // An enrolled computer whose agent reports one organization without a
  // machines list.
  Persisted st;
  st.enabled = true;
  st.apiUrl = "https://example.com/";
  st.orgId = "o1";
  st.orgIds = {"o1"};
  ASSERT_TRUE(SaveState(cfg_.paths.StateFile(), st));
  words_["status"] = R"({"when":"added","then":)" +
                     Out(R"({"paired":true,"online":true,"machines":[)"
                         R"({"paired":true,"online":true,"machineId":"m1","orgId":"o1"},)"
                         R"({"paired":true,"online":true,"machineId":"m2","orgId":"o2"}]})") +
                     R"(,"else":)" + Out(R"({"paired":true,"online":true,"machineId":"m1","orgId":"o1"})") +
                     "}";
  words_["enroll"] = Out(Machines({{"m2", "o2"}}), R"(,"touch":"added")");
  Start();

  ipc::Message begun = Call("enroll.add.begin");
  ASSERT_FALSE(begun.error) << begun.error->message;
  const std::string params = R"({"apiUrl":"https://example.com","enrollSecret":")" + kSecret + "\"}";
  ExpectError(Call("enroll.add.complete", R"({"apiUrl":"https://EXAMPLE.com","enrollSecret":")" + kSecret + "\"}"),
              "enroll_in_progress", "this computer must be enrolled on the same idle Havelo server");

  ASSERT_TRUE(Eventually([&] { return Count("run") >= 1; }));
  const size_t runs = Count("run");
  ipc::Message added = CallPumping("enroll.add.complete", params, "enroll");
  ASSERT_FALSE(added.error) << added.error->message;
  EXPECT_EQ(added.result.bytes, R"({"enrollmentId":"enr-1","machines":[{"id":"m2","orgId":"o2"}],"connected":true})");
  EXPECT_EQ(State().orgIds, (std::vector<std::string>{"o1", "o2"}));
  EXPECT_EQ(State().apiUrl, "https://example.com/");
  EXPECT_EQ(Details("enroll.add"),
            std::vector<std::string>{"added organizations; previous enrollment and local policy preserved"});
  // The agent was stopped for the exchange and started again: the fake's
  // status answers online whether or not the new run has begun, so the
  // restart may land after the answer.
  EXPECT_TRUE(Eventually([&] { return Count("run") > runs; }));
  auto calls = Slurp(MachineDir() + "/calls.jsonl");
  EXPECT_NE(calls.find("\"--append\""), std::string::npos);
}

TEST_F(EnrollTest, AddedOrganizationsRefusedAfterTheExchangeAreStillRecorded) {
  Persisted st;
  st.enabled = true;
  st.apiUrl = "https://example.com";
  st.orgIds = {"o1"};
  ASSERT_TRUE(SaveState(cfg_.paths.StateFile(), st));
  std::string nine = R"({"paired":true,"online":true,"machines":[)";
  for (int i = 1; i <= 9; ++i) {
    nine += (i > 1 ? "," : "") + std::string(R"({"paired":true,"online":true,"machineId":"m)") +
            std::to_string(i) + R"(","orgId":"o)" + std::to_string(i) + "\"}";
  }
  words_["status"] = Out(nine + "]}");
  Start();
  struct Case {
    std::string name, answer, message, detail;
  };
  const std::vector<Case> cases = {
      {"two more than fits", Machines({{"mA", "oA"}, {"mB", "oB"}}), "invalid added organizations",
       "enroll_failed: invalid added organizations; the agent now serves the organizations o1 o2 o3 o4 o5 o6 o7 "
       "o8 o9 oA oB"},
      {"an organization again in another case", Machines({{"mA", "O3"}}), "duplicate added organizations",
       "enroll_failed: duplicate added organizations; the agent now serves the organizations o1 o2 o3 o4 o5 o6 "
       "o7 o8 o9 O3"},
  };
  const std::string params = R"({"apiUrl":"https://example.com","enrollSecret":")" + kSecret + "\"}";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    words_["enroll"] = Out(c.answer);
    Apply();
    ExpectError(Call("enroll.add.complete", params), "enroll_failed", c.message);
    EXPECT_EQ(Details("enroll.add.failed").back(), c.detail);
    EXPECT_EQ(State().orgIds, std::vector<std::string>{"o1"});
  }
  // A refusal of the agent itself passes through; the agent holds nothing
  // new, so the record is the plain one.
  words_["enroll"] = Refusal("multi_org_unsupported", "more than 10 organizations");
  Apply();
  ExpectError(Call("enroll.add.complete", params), "multi_org_unsupported", "more than 10 organizations");
  EXPECT_EQ(Details("enroll.add.failed").back(), "multi_org_unsupported: more than 10 organizations");

  // An answer the host takes but cannot save: the agent is kicked all the
  // same and the record names what it serves.
  words_["enroll"] = Out(Machines({{"mA", "oA"}}));
  Apply();
  ASSERT_EQ(::unlink(cfg_.paths.StateFile().c_str()), 0);
  ASSERT_TRUE(fs::MkdirPrivate(cfg_.paths.StateFile()));
  ExpectError(Call("enroll.add.complete", params), "state_write_failed", "could not save added organizations");
  EXPECT_EQ(Details("enroll.add.failed").back(),
            "state_write_failed: could not save added organizations; the agent now serves the organizations o1 o2 o3 "
            "o4 o5 o6 o7 o8 o9 oA");
}

// The real havelo-machine against the service double on a loopback http
// URL, on the system clock.
TEST_F(EnrollTest, TheRealAgentEnrolsComesOnlineAndTakesAnotherOrganization) {
  hv::testing::FakeService svc;
  ASSERT_TRUE(svc.Start());
  cfg_.agentBinary = HV_HAVELO_MACHINE;
  cfg_.clock = nullptr;
  host_ = Make();
  StartRun(host_);
  owner_ = Owner();

  ipc::Message begun = Call("enroll.begin");
  ASSERT_FALSE(begun.error) << begun.error->message;
  svc.AddEnrollSecret(kSecret);
  ipc::Message done = Call("enroll.complete", CompleteParams(svc.URL()));
  ASSERT_FALSE(done.error) << done.error->code << ": " << done.error->message;
  auto result = json::Decode<enroll::EnrollCompleteResult>(done.result.bytes);
  ASSERT_TRUE(result);
  ASSERT_EQ(result->machines.size(), 1u);
  EXPECT_EQ(result->machines[0].id, svc.Machines().at(0).id);
  EXPECT_TRUE(result->connected);
  EXPECT_TRUE(State().enabled);
  EXPECT_EQ(State().apiUrl, svc.URL());
  EXPECT_EQ(Details("enroll"), std::vector<std::string>{enroll::machineAuditDetail(
                                   result->machines[0].id, result->machines[0].orgId, "")});
  // Every later agent command, the supervised run included, is told the
  // plain-http service is a loopback one.
  EXPECT_EQ(HostAccess::AgentEnv(*host_), std::vector<std::string>{"HAVELO_MACHINE_INSECURE_LOOPBACK=1"});

  ipc::Message addBegun = Call("enroll.add.begin");
  ASSERT_FALSE(addBegun.error) << addBegun.error->message;
  EXPECT_EQ(addBegun.result.bytes, begun.result.bytes);
  const std::string second = "hvmx_" + std::string(43, 't');
  svc.AddEnrollSecret(second);
  ipc::Message added = Call("enroll.add.complete", R"({"apiUrl":")" + svc.URL() + R"(/","enrollSecret":")" +
                                                       second + "\"}");
  ASSERT_FALSE(added.error) << added.error->code << ": " << added.error->message;
  auto addResult = json::Decode<enroll::EnrollAddResult>(added.result.bytes);
  ASSERT_TRUE(addResult);
  ASSERT_EQ(addResult->machines.size(), 1u);
  EXPECT_EQ(State().orgIds, (std::vector<std::string>{result->machines[0].orgId, addResult->machines[0].orgId}));
  EXPECT_EQ(Details("enroll.add").size(), 1u);
}

}  // namespace
}  // namespace hv::agentd::host
