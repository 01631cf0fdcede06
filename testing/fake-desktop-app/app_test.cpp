// The desktop application's double against a real IPC server with a fake
// handler and the real owner check: who it is to the daemon, what it
// sends and prints, its indicator marker, its consent-gate file and its
// uninstall hint.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <thread>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "apps/desktop/agent/internal/ipc/test_support.h"
#include "apps/desktop/agent/internal/ownerid/ownerid.h"
#include "base/fs/fs.h"
#include "base/fs/path.h"
#include "base/proc/proc.h"
#include "testing/fake-desktop-app/app.h"

namespace hv::testing {
namespace {

using namespace agentd::ipc::testsupport;
using agentd::ipc::NewError;
using agentd::ipc::Peer;

struct Received {
  std::string role, method, params;
};

// The daemon's side: records every request; whoami answers the role,
// hello the pid it is told to, echo its params ({} for none),
// consent.configure that it did; the rest a coded error.
class FakeDaemon {
 public:
  explicit FakeDaemon(const std::string& pinned) {
    auto v = agentd::ownerid::Verifier::New(pinned, false);
    EXPECT_TRUE(v) << v.error().Message();
    verifier_ = std::move(*v);
    agentd::ipc::ServerOptions opts;
    // The real check gets the socket and the peer's pid, so holding the owner token is not enough
    // to be the owner.
    opts.verifyOwner = [this](const net::Conn& c, const Peer& p) { return verifier_->Verify(c.Fd(), p.pid); };
    opts.handler = [this](const rt::ContextPtr&, const Peer& peer, const std::string& method,
                          std::string_view params) -> Result<json::Value> {
      {
        // The handler runs on the server's side while the test reads through Requests(), so the
        // list needs the lock; it is released before the answer is built.
        std::lock_guard<std::mutex> lock(mu_);
        received_.push_back({std::string(agentd::ipc::NameOf(peer.role)), method, std::string(params)});
      }
      // Starts as an empty object, which is also what echo answers when it got no params.
      json::Value out = json::Value::Object();
      if (method == "whoami") {
        out.Set("role", json::Value::String(std::string(agentd::ipc::NameOf(peer.role))));
      } else if (method == "hello") {
        out.Set("pid", json::Value::Int(helloPid.load()));
      } else if (method == "echo") {
        // Returned as it is, so params that do not parse become the call's error.
        if (!params.empty()) return json::Parse(params);
      } else if (method == "consent.configure") {
        out.Set("configured", json::Value::Bool(true));
      } else {
        return NewError("forbidden", "%s is not available to this connection", method);
      }
      return out;
    };
    h = std::make_unique<Harness>(std::move(opts));
  }

  // The server goes first: its handler writes the members below.
  ~FakeDaemon() { h.reset(); }

  std::vector<Received> Requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
  }

  std::atomic<int64_t> helloPid{1};  // set by the test while the server answers
  // Declared ahead of the members its callbacks use, so the default order of destruction would end
  // it after them; the destructor resets it by hand for that reason.
  std::unique_ptr<Harness> h;

 private:
  std::unique_ptr<agentd::ownerid::Verifier> verifier_;
  std::mutex mu_;
  std::vector<Received> received_;
};

// The double running, its output read line by line.
struct Running {
  // Empty when the program could not be started, so tests check it before they use the process.
  std::optional<proc::Process> p;
  net::Conn out;

  // The next line as JSON (null when the output ended or stalled).
  json::Value Next() {
    // Each line has its own 60 seconds and may be up to 1 MiB long. The background context never
    // ends the read, so the deadline is what stops a stalled one.
    auto line = out.ReadLine(rt::Background(), 1 << 20, Steady::now() + 60s);
    if (!line) return json::Value();
    auto v = json::Parse(*line);
    // A line that is not JSON fails the test here and then looks like the end of the output to the
    // caller.
    EXPECT_TRUE(v) << *line;
    return v ? *v : json::Value();
  }
  // Lines up to and including the first that has `key`.
  std::vector<std::string> Until(std::string_view key) {
    std::vector<std::string> lines;
    for (;;) {
      json::Value v = Next();
      if (v.IsNull()) {
        ADD_FAILURE() << "no line with " << key;
        return lines;
      }
      // Written back from the parsed value, so the expected strings do not depend on the program's
      // own spacing.
      lines.push_back(json::Write(v));
      if (v.Find(key) != nullptr) return lines;
    }
  }
  int Exit() {
    auto st = p->WaitFor(60s);
    EXPECT_TRUE(st);
    // -2 marks a run whose end was not seen in time, and Output's -1 one that never started, so
    // neither can pass for the statuses 0, 2 and 3 the tests expect.
    return st ? st->ExitCode() : -2;
  }
};

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = *fs::MkdirTemp("", "hv-fake-app-");
    // Installed before the daemon is made, because the daemon pins this path as the owner's.
    app_ = *InstallApp(FAKE_DESKTOP_APP_PROGRAM, root_ + "/app");
    daemon_ = std::make_unique<FakeDaemon>(app_);
  }
  void TearDown() override {
    // The daemon goes before the folder that holds the program it pins.
    daemon_.reset();
    (void)fs::RemoveAll(root_);
  }

  Harness& H() { return *daemon_->h; }
  // These carry the owner's token file, so a run that still comes out as "user" was judged by its
  // path.
  std::vector<std::string> Flags() { return {"-socket", H().sock, "-token-file", H().ownerFile}; }

  Running Start(const std::string& program, std::vector<std::string> args,
                std::vector<std::string> env = {}) {
    proc::Spec spec;
    spec.program = program;
    spec.argv = {program};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.env = std::move(env);
    // The variables in env come on top of the test's own environment, so the program also sees
    // whatever the machine running the tests has set.
    spec.inheritEnv = true;
    spec.stdOut = proc::Stream::Pipe();
    // Error text goes to the test's own stderr, which leaves only the JSON lines in the pipe.
    spec.stdErr = proc::Stream::Inherit(2);
    Running r;
    auto p = proc::Start(spec);
    EXPECT_TRUE(p) << p.error().Message();
    if (!p) return r;
    // The process moves into the result first, and then its output pipe is taken from there, so
    // both live as long as the returned value.
    r.p.emplace(std::move(*p));
    r.out = net::Conn(std::move(r.p->StdOut()));
    return r;
  }
  // The whole output of a run that ends by itself, and its exit status.
  std::pair<std::vector<std::string>, int> Output(const std::string& program, std::vector<std::string> args,
                                                  std::vector<std::string> env = {}) {
    Running r = Start(program, std::move(args), std::move(env));
    std::vector<std::string> lines;
    if (!r.p) return {lines, -1};
    // The output is read to its end before the exit is awaited; a program blocked on a full pipe
    // would otherwise never finish.
    for (json::Value v = r.Next(); !v.IsNull(); v = r.Next()) lines.push_back(json::Write(v));
    return {lines, r.Exit()};
  }

  std::string root_, app_;
  std::unique_ptr<FakeDaemon> daemon_;
};

TEST_F(AppTest, OwnerOnlyFromItsPinnedPath) {
  // The same program with the same flags and token, only at another path, so the path alone
  // decides between "owner" and "user".
  const std::string copy = *InstallApp(FAKE_DESKTOP_APP_PROGRAM, root_ + "/elsewhere");
  struct Case {
    std::string program, role;
  } cases[] = {{app_, "owner"}, {copy, "user"}};
  for (const Case& c : cases) {
    auto args = Flags();
    args.insert(args.end(), {"-call", "whoami"});
    auto [lines, status] = Output(c.program, args);
    EXPECT_EQ(status, 0) << c.program;
    EXPECT_EQ(lines, (std::vector<std::string>{R"({"method":"whoami","result":{"role":")" + c.role + R"("}})",
                                               R"({"ready":true})"}))
        << c.program;
  }
}

TEST_F(AppTest, HelloAndCallsInOrderAnswersPrinted) {
  auto args = Flags();
  // Three forms of call: a method with JSON params, a method alone, and one the daemon refuses.
  args.insert(args.end(), {"-hello", "-app-version", "9.9.9", "-call", R"(echo={"a":[1,"x"]})", "-call",
                           "echo", "-call", "pause"});
  // WAYLAND_DISPLAY is set but empty, so it must be missing from the sessionEnv expected below.
  auto [lines, status] = Output(app_, args, {"DISPLAY=:0", "XAUTHORITY=/tmp/x auth", "WAYLAND_DISPLAY="});
  // The refused call does not cut the run short: "ready" is still printed, and only the status
  // tells of the error.
  EXPECT_EQ(status, 3);  // a call answered an error
  EXPECT_EQ(
      lines,
      (std::vector<std::string>{
          R"({"method":"hello","result":{"pid":1}})", R"({"method":"echo","result":{"a":[1,"x"]}})",
          R"({"method":"echo","result":{}})",
          R"({"method":"pause","error":{"code":"forbidden","message":"pause is not available to this connection"}})",
          R"({"ready":true})"}));

  const auto got = daemon_->Requests();
  // An ASSERT, because the checks below index into the list: hello, echo, echo and pause.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].role, "owner");
  EXPECT_EQ(got[0].method, "hello");
  // Its own pinned path, the folder beside it, and only the display
  // variables that are set (their values are the daemon's to judge).
  json::Value want = json::Value::Object();
  want.Set("appPath", json::Value::String(app_));
  want.Set("resourcesDir", json::Value::String(root_ + "/app/resources"));
  want.Set("appVersion", json::Value::String("9.9.9"));
  json::Value env = json::Value::Object();
  // This variable and XDG_RUNTIME_DIR are inherited rather than set by the test, so the
  // expectation follows the current environment. DISPLAY and XAUTHORITY are fixed by the test.
  if (const char* v = std::getenv("DBUS_SESSION_BUS_ADDRESS"); v != nullptr && *v != '\0') {
    env.Set("DBUS_SESSION_BUS_ADDRESS", json::Value::String(v));
  }
  env.Set("DISPLAY", json::Value::String(":0"));
  env.Set("XAUTHORITY", json::Value::String("/tmp/x auth"));
  if (const char* v = std::getenv("XDG_RUNTIME_DIR"); v != nullptr && *v != '\0') {
    env.Set("XDG_RUNTIME_DIR", json::Value::String(v));
  }
  want.Set("sessionEnv", env);
  EXPECT_EQ(got[0].params, json::Write(want));
  EXPECT_EQ(got[1].params, R"({"a":[1,"x"]})");
  EXPECT_EQ(got[2].params, "");  // no params at all, not {}
}

TEST_F(AppTest, BadCommandLines) {
  // In order: JSON that is cut off, an empty method name, -configure with no gate file named, a
  // stray argument and an unknown flag. Each must end with status 2 and print nothing on stdout.
  const std::vector<std::vector<std::string>> cases = {
      {"-call", "echo={"}, {"-call", "=1"}, {"-configure"}, {"stray"}, {"-no-such-flag"}};
  for (const auto& c : cases) {
    auto [lines, status] = Output(app_, c);
    EXPECT_EQ(status, 2) << c[0];
    EXPECT_TRUE(lines.empty()) << c[0];
  }
  EXPECT_TRUE(daemon_->Requests().empty());
}

TEST_F(AppTest, SubscriberPrintsEventsUntilTheDaemonCloses) {
  auto args = Flags();
  args.insert(args.end(), {"-subscribe", "-role", "watcher"});
  Running r = Start(app_, args);
  ASSERT_TRUE(r.p);
  // Waiting for "ready" makes the next steps free of races: the subscription was answered before
  // that line, so the count is already 1 and the broadcast has a receiver.
  EXPECT_EQ(r.Until("ready"),
            (std::vector<std::string>{R"({"method":"subscribe","result":{"subscribed":true}})",
                                      R"({"ready":true})"}));
  EXPECT_EQ(H().server->Subscribers("watcher"), 1);
  json::Value data = json::Value::Object();
  data.Set("paused", json::Value::Bool(true));
  H().server->Broadcast("status", data);
  EXPECT_EQ(json::Write(r.Next()), R"({"event":"status","data":{"paused":true}})");
  // The daemon going away ends the run.
  daemon_->h.reset();
  // The harness is gone from here on, so H() must not be used again. The later reset in
  // FakeDaemon's destructor finds an empty pointer and does nothing.
  EXPECT_EQ(json::Write(r.Next()), R"({"closed":true})");
  EXPECT_EQ(r.Exit(), 0);
}

TEST_F(AppTest, AgentIndicatorFindsTheDaemonAloneAndLeavesAMarker) {
  // Started as the daemon starts it: the one argument, the daemon's
  // folders from its environment.
  ASSERT_TRUE(fs::MkdirPrivate(H().dir + "/state"));
  // Neither -socket nor -token-file is passed in this run, so the owner token has to lie where the
  // program looks under its home folder.
  ASSERT_TRUE(fs::WriteFileAtomic(H().dir + "/state/ipc.token", H().ownerToken, 0600));
  Running r = Start(app_, {"--agent-indicator"}, {"HAVELO_AGENT_HOME=" + H().dir});
  ASSERT_TRUE(r.p);
  const std::string marker = root_ + "/app/indicator-started";
  EXPECT_EQ(r.Until("ready"),
            (std::vector<std::string>{R"({"method":"subscribe","result":{"subscribed":true}})",
                                      R"({"marker":")" + marker + R"("})", R"({"ready":true})"}));
  EXPECT_EQ(H().server->Subscribers("indicator"), 1);
  // One start leaves one line. The pid in it ties the marker to this process and not to an earlier
  // run.
  EXPECT_EQ(*fs::ReadFile(marker), std::to_string(r.p->Pid()) + "\n");
  EXPECT_EQ(daemon_->Requests().size(), 0u);  // subscribe is the server's own
  ASSERT_TRUE(r.p->Signal(SIGTERM));
  // Status 0 shows that the program handled SIGTERM and ended by itself, since a process killed by
  // the signal would not have exited normally.
  EXPECT_EQ(r.Exit(), 0);
}

TEST_F(AppTest, ConsentGateIsReplacedWholeWithARisingHeartbeat) {
  const std::string dir = root_ + "/gate";
  ASSERT_TRUE(fs::MkdirPrivate(dir));
  const std::string gate = dir + "/consent-gate.json";
  auto args = Flags();
  // A beat every 50 ms lets the test see several within a short time, and 10m is the 600000 ms
  // that bounds the remaining time below.
  args.insert(args.end(),
              {"-consent-gate", gate, "-configure", "-heartbeat-every", "50ms", "-session", "s-7", "-org",
               "o-7", "-machine", "m-7", "-remaining", "10m", "-capture-exclude", "win:1"});
  Running r = Start(app_, args);
  ASSERT_TRUE(r.p);
  // The first heartbeat comes before consent.configure, so the file already exists when the daemon
  // is told its path.
  EXPECT_EQ(r.Until("ready"),
            (std::vector<std::string>{R"({"heartbeat":1})",
                                      R"({"method":"consent.configure","result":{"configured":true}})",
                                      R"({"ready":true})"}));
  const auto got = daemon_->Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].params, R"({"path":")" + gate + R"("})");

  // The daemon's own reader, made while the first write is there: it
  // accepts the consent once a later heartbeat has landed.
  agentd::approval::ConsentGate reader(gate, rt::RealClock());
  int64_t last = 0;
  std::optional<agentd::approval::RemoteConsent> accepted;
  // Ends once the consent was accepted and beat 5 was seen, about 200 ms after the first at this
  // rate. The cap of 2000 reads, 2 ms apart, allows at least 4 seconds before the test gives up.
  for (int reads = 0; reads < 2000 && (!accepted || last < 5); reads++) {
    // Never a half-written file, and never a heartbeat that goes back.
    auto rec = agentd::approval::ReadConsentFile(gate);
    ASSERT_TRUE(rec) << rec.error().Message();
    // Equal is allowed because reads come far more often than beats: roughly 25 of them fit into
    // 50 ms.
    EXPECT_GE(rec->heartbeat, last);
    last = rec->heartbeat;
    EXPECT_LE(*rec->remainingMs, 600000.0);
    // Leaves 100 seconds of slack for a slow machine, while a missing or wrongly scaled value
    // would still fail.
    EXPECT_GT(*rec->remainingMs, 500000.0);
    if (auto c = reader.Check(); c) accepted = c->consent;
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(accepted);
  EXPECT_EQ(json::Encode(*accepted),
            R"({"incarnation":"fake-desktop-app-1","state":"armed","sessionId":"s-7","orgId":"o-7",)"
            R"("machineId":"m-7","localGeneration":1,"serverGeneration":1,"captureExclude":["win:1"]})");
  struct stat st {};
  ASSERT_EQ(::stat(gate.c_str(), &st), 0);
  // The mask drops the file type but keeps the special bits, so the mode must be exactly 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_TRUE(r.p->Signal(SIGTERM));
  EXPECT_EQ(r.Exit(), 0);
  EXPECT_EQ(*fs::ReadDirNames(dir), std::vector<std::string>{"consent-gate.json"});  // no temporaries left
}

TEST_F(AppTest, UninstallRemovesItselfAndHintsTheDaemon) {
  enum class From { Flag, Hello, PidFile };
  // The three ways the program can learn the daemon's pid: a flag, the answer to hello, and a pid
  // file under the home folder.
  for (From from : {From::Flag, From::Hello, From::PidFile}) {
    // Installed anew in each round, because the round before removed it.
    const std::string app = *InstallApp(FAKE_DESKTOP_APP_PROGRAM, root_ + "/gone");
    // Stands in for the daemon: SIGUSR1 ends it, so its end shows the
    // signal arrived.
    proc::Spec spec;
    spec.program = "sleep";
    // Sleeps longer than the 60 seconds waited for it below, so a natural end cannot be mistaken
    // for the signal's effect.
    spec.argv = {"sleep", "120"};
    auto target = proc::Start(spec);
    ASSERT_TRUE(target);
    const std::string pid = std::to_string(target->Pid());
    std::vector<std::string> args = {"-uninstall"}, env;
    switch (from) {
      case From::Flag: args.insert(args.end(), {"-daemon-pid", pid}); break;
      case From::Hello:
        // The daemon's hello answer carries this pid. It is the only round that connects to the
        // daemon, hence the only one that needs Flags().
        daemon_->helloPid = target->Pid();
        // Replaces the list begun above, so -uninstall has to be added again.
        args = Flags();
        args.insert(args.end(), {"-hello", "-uninstall"});
        break;
      case From::PidFile:
        ASSERT_TRUE(fs::MkdirPrivate(root_ + "/home/run"));
        ASSERT_TRUE(fs::WriteFileAtomic(root_ + "/home/run/agentd.pid", pid, 0600));
        env = {"HAVELO_AGENT_HOME=" + root_ + "/home"};
        break;
    }
    auto [lines, status] = Output(app, args, env);
    EXPECT_EQ(status, 0);
    // Must hold before three is subtracted from the end. Only the last three lines are compared,
    // since the hello round prints its hello answer first.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
              (std::vector<std::string>{R"({"removed":")" + app + R"("})", R"({"signalled":)" + pid + "}",
                                        R"({"ready":true})"}));
    auto ended = target->WaitFor(60s);
    ASSERT_TRUE(ended);
    // Not exited means ended by a signal, and status then holds the signal's number.
    EXPECT_FALSE(ended->exited);
    EXPECT_EQ(ended->status, SIGUSR1);
    EXPECT_FALSE(fs::Exists(app));
    EXPECT_FALSE(fs::Exists(root_ + "/gone/resources"));
  }
}

TEST(ConsentGateWriterTest, RemainingTimeFollowsTheClockAndHeartbeatsNeverRestart) {
  auto dir = *fs::MkdirTemp("", "hv-gate-");
  const std::string gate = dir + "/consent-gate.json";
  // Time moves only through Advance, so the remaining times can be compared exactly and the test
  // never sleeps.
  rt::FakeClock clock;
  ConsentGateWriter w(gate, ArmedConsent("s", "o", "m", 1000, clock.Now()), clock);
  // The advances add up: the beats fall at 0, 400 and 2400 ms against an expiry at 1000 ms, which
  // leaves 1000, 600 and, held at the lower bound, 0.
  struct Step {
    std::chrono::milliseconds advance;
    int64_t heartbeat;
    double remaining;
  } steps[] = {{0ms, 1, 1000}, {400ms, 2, 600}, {2s, 3, 0}};
  for (const Step& s : steps) {
    clock.Advance(s.advance);
    ASSERT_EQ(*w.Beat(), s.heartbeat);
    auto rec = agentd::approval::ReadConsentFile(gate);
    ASSERT_TRUE(rec) << rec.error().Message();
    EXPECT_EQ(rec->heartbeat, s.heartbeat);
    EXPECT_EQ(*rec->remainingMs, s.remaining);
    EXPECT_EQ(rec->updatedWallMs, w.Last().updatedWallMs);
  }
  // A new record (here the consent stopped) goes on from the last beat.
  auto stopped = w.Last();
  stopped.state = "stopped";
  // Set to 0 on purpose, to show that Set ignores it: the next beat is 4 and not 1.
  stopped.heartbeat = 0;
  w.Set(stopped);
  EXPECT_EQ(*w.Beat(), 4);
  // Read after the Beat, because Set alone leaves the old record in the file.
  EXPECT_EQ(agentd::approval::ReadConsentFile(gate)->state, "stopped");
  (void)fs::RemoveAll(dir);
}

}  // namespace
}  // namespace hv::testing
