#include "apps/desktop/agent/internal/host/host_fixture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "base/fs/path.h"

namespace hv::agentd::host {
namespace {

using namespace hosttest;  // NOLINT(google-build-using-namespace)

TEST_F(HostTest, DefaultsReplaceZeroAndNegativePeriods) {
  for (auto d : {0ns, -1ns}) {
    cfg_.tickEvery = cfg_.installCheckEvery = cfg_.uninstallHintConfirm = d;
    auto h = Make();
    EXPECT_EQ(h->Settings().tickEvery, 3s);
    EXPECT_EQ(h->Settings().installCheckEvery, 10min);
    EXPECT_EQ(h->Settings().uninstallHintConfirm, 2s);
  }
}

TEST_F(HostTest, RunServesStatusWritesThePidFileAndRemovesItOnStop) {
  cfg_.tickEvery = 1h;
  auto h = Make();
  StartRun(h);

  EXPECT_EQ(Slurp(cfg_.paths.PIDFile()), std::to_string(::getpid()));
  struct stat sb {};
  ASSERT_EQ(::stat(cfg_.paths.PIDFile().c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);

  RawPeer owner = Owner();
  ASSERT_TRUE(owner.Send(R"({"id":1,"method":"status","params":{"anything":1}})"));
  ipc::Message answer = Answer(owner);
  ASSERT_FALSE(answer.error) << answer.error->message;
  auto snap = json::Decode<StatusSnapshot>(answer.result.bytes);
  ASSERT_TRUE(snap) << answer.result.bytes;
  EXPECT_EQ(snap->pid, ::getpid());
  EXPECT_EQ(snap->version, "0.2.47");
  ASSERT_FALSE(snap->recent.empty());  // the status method shows the audit tail
  EXPECT_EQ(snap->recent.back().kind, "host.start");
  EXPECT_EQ(snap->recent.back().detail, "version 0.2.47");

  // The supervised agent runs with the four entries.
  ASSERT_TRUE(Eventually([&] { return Count("run") >= 1; }));
  auto calls = Slurp(MachineDir() + "/calls.jsonl");
  EXPECT_NE(calls.find("\"HAVELO_MEMORY_LIMIT\": \"256MiB\""), std::string::npos) << calls;
  EXPECT_NE(calls.find("\"HAVELO_DESKTOP_HOST_TOKEN_FILE\": \"" + cfg_.paths.AgentTokenFile() + "\""),
            std::string::npos);

  // Both tokens are secrets of the log from the start on.
  const std::string ownerToken = *ipc::ReadToken(cfg_.paths.TokenFile());
  const std::string agentToken = *ipc::ReadToken(cfg_.paths.AgentTokenFile());
  h->Logf("host: tokens %s %s", ownerToken, agentToken);
  const std::string line = Logs().back();
  EXPECT_EQ(line.find(ownerToken), std::string::npos) << line;
  EXPECT_EQ(line.find(agentToken), std::string::npos) << line;

  h->Stop();
  EXPECT_TRUE(StopRun());
  EXPECT_FALSE(fs::Exists(cfg_.paths.PIDFile()));
  auto kinds = AuditKinds();
  ASSERT_GE(kinds.size(), 2u);
  EXPECT_EQ(kinds.front(), "host.start");
  EXPECT_EQ(kinds.back(), "host.stop");
  EXPECT_TRUE(Logged("host: started (version 0.2.47, keystore none)"));
}

TEST_F(HostTest, StopBeforeRunEndsTheRunAtOnce) {
  cfg_.tickEvery = 1h;
  auto h = Make();
  h->Stop();
  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  auto ran = std::async(std::launch::async, [h, c = ctx] { return h->Run(c); });
  const bool ended = ran.wait_for(30s) == std::future_status::ready;
  cancel();
  EXPECT_TRUE(ended);
  EXPECT_TRUE(ran.get());
  EXPECT_FALSE(fs::Exists(cfg_.paths.PIDFile()));
}

// A refresh that a request started (after elevate.request) runs on a task
// of the run: the run's end cancels it and waits for it, so that nothing
// of the run holds the host once Run has returned.
TEST_F(HostTest, ARefreshStillRunningWhenTheRunEndsIsCancelledAndWaitedFor) {
  cfg_.tickEvery = 1h;
  // Every status read waits for a file that never comes.
  Script(R"({"run": {"sleep": 60}, "status": {"until": "never"}})");
  auto h = Make();
  StartRun(h);
  ASSERT_TRUE(Eventually([&] { return Count("status") == 1; }));  // the tick's first
  HostAccess::RefreshInBackground(*h);
  ASSERT_TRUE(Eventually([&] { return Count("status") == 2; }));
  pid_t reader = 0;
  {
    std::ifstream in(MachineDir() + "/calls.jsonl");
    for (std::string line; std::getline(in, line);) {
      auto v = json::Parse(line);
      if (v->Find("argv")->Items()[0].Text() == "status") reader = static_cast<pid_t>(*v->Find("pid")->AsInt());
    }
  }
  ASSERT_GT(reader, 0);

  std::weak_ptr<Host> weak = h;
  h.reset();
  ASSERT_TRUE(StopRun());
  // The refresh's read was ended with the run, and the host ends here,
  // with the test's last reference, not later on a task of its own.
  EXPECT_TRUE(weak.expired());
  EXPECT_NE(::kill(reader, 0), 0);
}

// The shutdown method stops the run once its answer has left, also when
// the peer is slow to take it, and 100 ms of the host's clock after that.
TEST_F(HostTest, ShutdownStopsTheRunAfterItsAnswerLeft) {
  cfg_.tickEvery = 1h;
  StartRun(Make());
  clock_.AwaitSleepers(1);  // the tick waits for its next turn
  RawPeer owner = Owner();
  auto hold = HostAccess::HoldWrites(*running_);
  ASSERT_TRUE(owner.Send(R"({"id":7,"method":"shutdown"})"));
  ASSERT_TRUE(Eventually([&] {
    auto kinds = AuditKinds();
    return std::find(kinds.begin(), kinds.end(), "host.shutdown") != kinds.end();
  }));
  // However long the answer waits, the stop does not begin.
  clock_.Advance(1s);
  EXPECT_EQ(clock_.Sleepers(), 1u);
  hold->Release();
  ipc::Message answer = Answer(owner);
  ASSERT_FALSE(answer.error) << answer.error->message;
  EXPECT_EQ(answer.id, 7u);
  EXPECT_EQ(answer.result.bytes, R"({"stopping":true})");

  ASSERT_TRUE(Eventually([&] { return clock_.Sleepers() == 2; }));  // the stop's wait
  EXPECT_NE(ran_.wait_for(0s), std::future_status::ready);
  clock_.Advance(100ms);
  ASSERT_EQ(ran_.wait_for(60s), std::future_status::ready);
  running_.reset();
  EXPECT_TRUE(ran_.get());
}

TEST_F(HostTest, AnEnabledHostKicksTheSupervisorOnceAtStart) {
  // The agent says nothing is paired, so the supervisor rests until kicked.
  Script(R"({"run": [{"exit": 3}, {"exit": 3}, {"sleep": 60}]})");
  cfg_.tickEvery = 1h;
  StartRun(Make());
  ASSERT_TRUE(Eventually([&] { return Count("run") == 1; }));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(Count("run"), 1u);
  ASSERT_TRUE(StopRun());

  std::ofstream(cfg_.paths.StateFile()) << R"({"enabled": true})";
  StartRun(Make());
  EXPECT_TRUE(Eventually([&] { return Count("run") == 3; }));  // the rest ended at once
}

TEST_F(HostTest, ANewerStartTakingTheEndpointStopsThisOne) {
  std::atomic<bool> ours{true};
  cfg_.endpointStillOurs = [&](const std::string& endpoint) {
    EXPECT_EQ(endpoint, cfg_.paths.socket);
    return ours.load();
  };
  StartRun(Make());
  clock_.Advance(3s);
  ours = false;
  ASSERT_TRUE(Eventually([&] {
    clock_.Advance(3s);
    return ran_.wait_for(20ms) == std::future_status::ready;
  }));
  running_.reset();
  EXPECT_TRUE(ran_.get());
  EXPECT_TRUE(Logged("host: another start of this agent now owns the endpoint; stopping"));
  std::vector<std::string> stops;
  std::ifstream in(dir_.Join("logs/audit.jsonl"));
  for (std::string line; std::getline(in, line);) {
    auto rec = json::Decode<audit::Record>(line);
    if (rec->kind == "host.stop") stops.push_back(rec->detail);
  }
  EXPECT_EQ(stops, (std::vector<std::string>{"endpoint taken over by a newer start", ""}));
  EXPECT_FALSE(fs::Exists(cfg_.paths.PIDFile()));
}

TEST_F(HostTest, SupervisorEnvironmentHasFourEntriesInOrderWithoutEmptyFolders) {
  auto h = Make();
  const std::string dirs = cfg_.paths.stateDir + ":" + cfg_.paths.logDir + ":" + cfg_.paths.runtimeDir;
  EXPECT_EQ(
      HostAccess::SupervisorEnv(*h),
      (std::vector<std::string>{"HAVELO_DESKTOP_HOST_SOCKET=" + cfg_.paths.socket,
                                "HAVELO_DESKTOP_HOST_TOKEN_FILE=" + cfg_.paths.AgentTokenFile(),
                                "HAVELO_DESKTOP_HOST_PRIVATE_DIRS=" + dirs, "HAVELO_MEMORY_LIMIT=256MiB"}));

  cfg_.paths.binDir = dir_.Join("bin");
  std::ofstream(cfg_.paths.StateFile()) << R"({"consentGateFile": "/home/p/app/consent-gate.json"})";
  auto bound = Make();
  EXPECT_EQ(HostAccess::SupervisorEnv(*bound)[2],
            "HAVELO_DESKTOP_HOST_PRIVATE_DIRS=" + dirs + ":" + cfg_.paths.binDir + ":/home/p/app");
}

TEST_F(HostTest, PlainHTTPServiceLetsTheAgentSpeakPlainHTTP) {
  struct Case {
    std::string state;
    bool insecure;
  };
  const Case cases[] = {
      {R"({"enabled": true, "apiUrl": "http://127.0.0.1:8080"})", true},
      // Only the exact lower-case scheme.
      {R"({"enabled": true, "apiUrl": "HTTP://localhost"})", false},
      {R"({"enabled": true, "apiUrl": "https://app.havelo.dev"})", false},
      {R"({"enabled": false, "apiUrl": "http://127.0.0.1:8080"})", false},
  };
  for (const Case& c : cases) {
    std::ofstream(cfg_.paths.StateFile()) << c.state;
    auto h = Make();
    EXPECT_EQ(HostAccess::AgentEnv(*h),
              c.insecure ? std::vector<std::string>{"HAVELO_MACHINE_INSECURE_LOOPBACK=1"} : std::vector<std::string>{})
        << c.state;
  }
}

TEST_F(HostTest, ASecondHostIsRefusedBeforeWritingAnything) {
  cfg_.tickEvery = 1h;
  StartRun(Make());
  const std::string ownerToken = Slurp(cfg_.paths.TokenFile());
  const std::string agentToken = Slurp(cfg_.paths.AgentTokenFile());
  const auto kindsBefore = AuditKinds();

  auto second = Make();
  Status s = second->Run(rt::Background());
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ipc::ErrAlreadyRunning));
  EXPECT_EQ(Slurp(cfg_.paths.TokenFile()), ownerToken);
  EXPECT_EQ(Slurp(cfg_.paths.AgentTokenFile()), agentToken);
  EXPECT_EQ(AuditKinds(), kindsBefore);
  EXPECT_EQ(Slurp(cfg_.paths.PIDFile()), std::to_string(::getpid()));
  Owner();  // the first still serves with its tokens
}

TEST_F(HostTest, StateFileOfANeverPairedHost) {
  auto h = Make();
  ASSERT_TRUE(HostAccess::Save(*h));
  EXPECT_EQ(Slurp(cfg_.paths.StateFile()),
            "{\n  \"enabled\": false,\n  \"paused\": false,\n  \"pairedAt\": \"0001-01-01T00:00:00Z\"\n}");
  struct stat sb {};
  ASSERT_EQ(::stat(cfg_.paths.StateFile().c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  EXPECT_FALSE(h->Snapshot().pairedAt);
}

TEST_F(HostTest, StateFileIsReadLenientlyAndSilently) {
  const std::string aside = fs::Join(cfg_.paths.stateDir, kDamagedStateFile);
  // No file: a fresh start.
  EXPECT_FALSE(Make()->Snapshot().paused);
  std::ofstream(cfg_.paths.StateFile())
      << R"({"ENABLED": true, "appPath": "/Applications/H.app", "future": [1, 2]})";
  auto h = Make();
  EXPECT_TRUE(h->Snapshot().enabled);
  EXPECT_FALSE(h->Snapshot().paused);
  ASSERT_TRUE(HostAccess::Save(*h));
  const std::string saved = Slurp(cfg_.paths.StateFile());
  EXPECT_EQ(saved.find("future"), std::string::npos);
  EXPECT_NE(saved.find("\"appPath\": \"/Applications/H.app\""), std::string::npos) << saved;
  EXPECT_TRUE(Logs().empty());
  EXPECT_FALSE(fs::Exists(aside));
}

// What a state.json the host cannot read said is unknown, the person's
// pause and blocks among it: the file is kept aside, and the host starts
// paused, and stays so across a restart, until the person resumes.
TEST_F(HostTest, AStateFileThatCannotBeReadIsSetAsideAndTheHostStaysPaused) {
  const std::string file = cfg_.paths.StateFile();
  const std::string aside = fs::Join(cfg_.paths.stateDir, kDamagedStateFile);
  const std::string good = dir_.Join("good.json");
  // Paused, with one controller blocked, as the host writes it.
  const std::string whole =
      "{\n  \"enabled\": true,\n  \"apiUrl\": \"https://service.example\",\n  \"paused\": true,\n"
      "  \"pairedAt\": \"2026-01-02T03:04:05Z\",\n  \"blockedPrincipals\": [\n    {\n"
      "      \"kind\": \"client\",\n      \"id\": \"c-1\",\n      \"blockedAt\": \"2026-01-02T03:04:05Z\"\n"
      "    }\n  ]\n}";
  std::ofstream(good) << whole;
  auto put = [&](const std::string& content) { std::ofstream(file) << content; };
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool enabled;     // what was decoded (nothing of what is not JSON)
    std::string why;  // the log line's reason, when fixed
  };
  const Case cases[] = {
      {"cut in half", [&] { put(whole.substr(0, whole.size() / 2)); }, false, ""},
      {"not JSON", [&] { put("not json at all"); }, false, ""},
      {"a value of the wrong type", [&] { put(R"({"enabled": true, "paused": "yes"})"); }, true, ""},
      {"larger than any state", [&] { put(whole + std::string(kMaxStateFile, ' ')); }, false,
       "read " + file + ": file exceeds 1048576 bytes"},
      {"a folder", [&] { ASSERT_TRUE(fs::MkdirPrivate(file)); }, false,
       "read " + file + ": not a regular file"},
      {"a link to a good file", [&] { ASSERT_EQ(::symlink(good.c_str(), file.c_str()), 0); }, false,
       "open " + file + ": refusing to follow a symbolic link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fs::RemoveAll(file));
    // A file set aside earlier is replaced.
    ASSERT_TRUE(fs::RemoveAll(aside));
    std::ofstream(aside) << "older";
    c.arrange();
    const size_t logged = Logs().size();
    std::string before;
    if (fs::Lstat(file)->IsRegular()) before = Slurp(file);

    auto h = Make();
    ASSERT_TRUE(h);
    EXPECT_TRUE(h->Snapshot().paused);
    EXPECT_EQ(h->Snapshot().enabled, c.enabled);
    const std::vector<std::string> logs = Logs();
    ASSERT_EQ(logs.size(), logged + 1);
    const std::string& line = logs.back();
    const std::string head = "host: " + file + " could not be read (";
    const std::string tail = "); it was moved to " + aside +
                             " and remote access stays paused until it is resumed in the Havelo app";
    EXPECT_TRUE(line.starts_with(head) && line.ends_with(tail)) << line;
    if (!c.why.empty()) EXPECT_EQ(line, head + c.why + tail);
    // The damaged file itself, whatever it is, now under the fixed name.
    auto moved = fs::Lstat(aside);
    ASSERT_TRUE(moved);
    if (!before.empty()) EXPECT_EQ(Slurp(aside), before);
    if (c.name == std::string("a link to a good file")) EXPECT_TRUE(moved->IsSymlink());
    if (c.name == std::string("a folder")) EXPECT_TRUE(moved->IsDir());
    // Saved at once, paused: a restart is paused too and finds nothing to
    // set aside.
    auto saved = json::Decode<Persisted>(Slurp(file));
    ASSERT_TRUE(saved) << Slurp(file);
    EXPECT_TRUE(saved->paused);
    EXPECT_EQ(saved->enabled, c.enabled);
    auto again = Make();
    EXPECT_TRUE(again->Snapshot().paused);
    EXPECT_EQ(Logs().size(), logged + 1);
  }
  // The machine agent's own pause is left alone.
  EXPECT_EQ(Count("pause"), 0u);
}

TEST_F(HostTest, NewReturnsItsFirstFailureUnchanged) {
  struct Case {
    const char* name;
    // Spoils a fresh layout of folders under the case's own folder.
    std::function<void(const paths::Paths& p)> spoil;
    std::string want;  // "ROOT" stands for the case's folder
  };
  auto stateIsAFile = [](const paths::Paths& p) { std::ofstream(p.stateDir) << "x"; };
  auto auditIsAFolder = [](const paths::Paths& p) { ASSERT_TRUE(fs::MkdirPrivate(p.AuditFile())); };
  auto policyIsAFolder = [](const paths::Paths& p) {
    ASSERT_TRUE(fs::MkdirPrivate(p.stateDir));
    ASSERT_TRUE(fs::MkdirPrivate(p.stateDir + "/control-access.json"));
  };
  // Each case also spoils what New reaches later, so the order is pinned.
  const std::vector<Case> cases = {
      {"the state folder is a file and the audit log a folder",
       [&](const paths::Paths& p) {
         stateIsAFile(p);
         auditIsAFolder(p);
       },
       "paths: create ROOT/state: mkdir ROOT/state: not a directory"},
      {"the audit log and control-access.json are folders",
       [&](const paths::Paths& p) {
         auditIsAFolder(p);
         policyIsAFolder(p);
       },
       "audit: open: open ROOT/logs/audit.jsonl: is a directory"},
      {"control-access.json is a folder", policyIsAFolder,
       "read ROOT/state/control-access.json: not a regular file"},
      {"control-access.json is a link to /dev/zero",
       [](const paths::Paths& p) {
         ASSERT_TRUE(fs::MkdirPrivate(p.stateDir));
         ASSERT_EQ(::symlink("/dev/zero", (p.stateDir + "/control-access.json").c_str()), 0);
       },
       "open ROOT/state/control-access.json: refusing to follow a symbolic link"},
      {"control-access.json is larger than any policy",
       [](const paths::Paths& p) {
         ASSERT_TRUE(fs::MkdirPrivate(p.stateDir));
         std::ofstream(p.stateDir + "/control-access.json")
             << std::string(approval::kMaxControlAccessFile + 1, ' ');
       },
       "read ROOT/state/control-access.json: file exceeds 4194304 bytes"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string root = dir_.Join("case" + std::to_string(++n));
    ASSERT_TRUE(fs::MkdirPrivate(root));
    Config cfg = cfg_;
    cfg.paths.stateDir = root + "/state";
    cfg.paths.logDir = root + "/logs";
    cfg.paths.runtimeDir = root + "/run";
    cfg.paths.socket = root + "/run/agentd.sock";
    ASSERT_TRUE(fs::MkdirPrivate(cfg.paths.logDir));
    c.spoil(cfg.paths);
    auto made = Host::New(cfg);
    ASSERT_FALSE(made);
    std::string want = c.want;
    for (size_t at = want.find("ROOT"); at != std::string::npos; at = want.find("ROOT", at + root.size())) {
      want.replace(at, 4, root);
    }
    EXPECT_EQ(made.error().Message(), want);
  }
}

TEST_F(HostTest, ABuiltHostHasAHandlerForEveryMethod) {
  auto h = Make();
  ASSERT_TRUE(h);
  EXPECT_TRUE(HostAccess::Unbuilt(*h).empty());
}

TEST_F(HostTest, SnapshotOfAFreshHost) {
  auto h = Make();
  std::string got = json::Encode(h->Snapshot());
  const std::string pid = "\"pid\":" + std::to_string(::getpid()) + ",";
  ASSERT_NE(got.find(pid), std::string::npos);
  got.replace(got.find(pid), pid.size(), "\"pid\":1,");
  EXPECT_EQ(got,
            R"({"version":"0.2.47","pid":1,"startedAt":"2024-01-01T00:00:00Z","enabled":false,"paused":false,)"
            R"("agentPresent":true,"machine":null,)"
            R"("supervisor":{"running":false,"restarts":0,"lastExit":0,"idle":false},)"
            R"("elevation":{"available":false,"mechanism":""},"keystore":"none","grants":[],)"
            R"("pendingConsent":null,"inputBlocked":false,)"
            R"("controlPolicy":{"mode":"ask_every_time","enabled":true,"sessionLimitMs":14400000,)"
            R"("approved":[],"blockedClients":[],"blockedPersons":[]},)"
            R"("administratorCapabilities":[)"
            R"({"id":"service.control","title":"Control a system service","mode":"ask_every_time"},)"
            R"({"id":"file.write_protected","title":"Change a protected system file","mode":"ask_every_time"},)"
            R"({"id":"file.restore","title":"Restore a protected system file","mode":"ask_every_time"},)"
            R"({"id":"command.run_as_admin","title":"Run a command as administrator","mode":"ask_every_time"}],)"
            R"("blockedPrincipals":[]})");
}

TEST_F(HostTest, RemoteConsentOnlyUnpausedAndForAPairedUnpausedMachine) {
  ASSERT_TRUE(fs::MkdirPrivate(dir_.Join("app")));
  const std::string gate = dir_.Join("app/consent-gate.json");
  const int64_t nowMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now().time_since_epoch()).count();
  // Written after the host started: a file from before its start does not
  // count until written again.
  const std::string consent = Sprintf(
      R"({"v":1,"sessionId":"s-1","incarnation":"inc-1","orgId":"org-1","machineId":"m-1",)"
      R"("localGeneration":1,"serverGeneration":7,"state":"armed","expiresAtWallMs":%d,"remainingMs":600000,)"
      R"("updatedWallMs":%d,"heartbeat":1,"expiryRevision":1,"captureExclude":[]})",
      nowMs + 600000, nowMs);

  struct Case {
    const char* name;
    bool paused;         // the person's pause here
    std::string status;  // the agent's status
    bool shown;
  };
  const Case cases[] = {
      {"paired as the consent says", false, R"({"paired":true,"orgId":"org-1","machineId":"m-1"})", true},
      {"paused here", true, R"({"paired":true,"orgId":"org-1","machineId":"m-1"})", false},
      {"the agent is paused", false, R"({"paired":true,"paused":true,"orgId":"org-1","machineId":"m-1"})", false},
      {"another machine", false, R"({"paired":true,"orgId":"org-1","machineId":"m-2"})", false},
      {"one of its organizations", false,
       R"({"paired":true,"orgId":"org-0","machineId":"m-0","machines":[)"
       R"({"paired":true,"orgId":"org-1","machineId":"m-1"}]})",
       true},
      {"that organization paused", false,
       R"({"paired":true,"orgId":"org-0","machineId":"m-0","machines":[)"
       R"({"paired":true,"paused":true,"orgId":"org-1","machineId":"m-1"}]})",
       false},
  };
  for (const Case& c : cases) {
    std::ofstream(cfg_.paths.StateFile())
        << Sprintf(R"({"consentGateFile": %q, "paused": %t})", gate, c.paused);
    json::Value script = json::Value::Object();
    json::Value status = json::Value::Object();
    status.Set("stdout", json::Value::String(c.status));
    script.Set("status", status);
    Script(json::Write(script));
    auto h = Make();
    std::ofstream(gate) << consent;
    h->Refresh(rt::Background());
    StatusSnapshot snap = h->Snapshot();
    (void)fs::RemoveIfExists(gate);
    ASSERT_TRUE(snap.machine) << c.name << ": " << snap.agentError;
    EXPECT_EQ(snap.remoteConsent.has_value(), c.shown) << c.name;
    if (snap.remoteConsent) {
      EXPECT_EQ(snap.remoteConsent->sessionId, "s-1");
    }
  }
}

TEST_F(HostTest, AnOlderReadFinishingLateNeverReplacesANewerOne) {
  Script(R"({"status": [{"until": "first-go", "stdout": "{\"name\": \"first\"}"},
                        {"stdout": "{\"name\": \"second\"}"}]})");
  auto h = Make();
  auto first = std::async(std::launch::async, [&] { return h->ReadAgentStatus(rt::Background(), false); });
  ASSERT_TRUE(Eventually([&] { return Count("status") == 1; }));
  Host::AgentRead second = h->ReadAgentStatus(rt::Background(), false);
  ASSERT_TRUE(second.status);
  EXPECT_EQ(second.status->name, "second");
  EXPECT_EQ(second.revision, 2u);

  std::ofstream(MachineDir() + "/first-go") << "";
  Host::AgentRead late = first.get();
  ASSERT_TRUE(late.status);
  EXPECT_EQ(late.status->name, "second");
  EXPECT_EQ(late.revision, 2u);

  // Reuse within a second serves the published read without a run.
  Host::AgentRead reused = h->ReadAgentStatus(rt::Background(), true);
  EXPECT_EQ(reused.status->name, "second");
  EXPECT_EQ(Count("status"), 2u);
  clock_.Advance(1s);
  (void)h->ReadAgentStatus(rt::Background(), true);
  EXPECT_EQ(Count("status"), 3u);
}

TEST_F(HostTest, OneStatusEventPerChangeAndNoneOnQuietRefreshes) {
  cfg_.tickEvery = 1h;
  auto h = Make();
  StartRun(h);
  RawPeer owner = Owner();
  ASSERT_TRUE(owner.Send(R"({"id":1,"method":"subscribe","params":{"role":"app"}})"));
  ASSERT_FALSE(Answer(owner).error);

  h->Refresh(rt::Background());
  while (Event(owner, 500ms)) {
  }  // whatever the first refreshes sent
  h->Refresh(rt::Background());
  h->Refresh(rt::Background());
  EXPECT_FALSE(Event(owner, 500ms));

  auto release = HostAccess::HoldGate(*h);
  h->Refresh(rt::Background());
  auto ev = Event(owner, 10s);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->event, "status");
  auto data = json::Decode<StatusSnapshot>(ev->data.bytes);
  ASSERT_TRUE(data);
  EXPECT_TRUE(data->inputBlocked);
  EXPECT_EQ(ev->data.bytes.find("\"recent\""), std::string::npos);
  h->Refresh(rt::Background());
  EXPECT_FALSE(Event(owner, 500ms));
  release();
}

// Text `n` bytes long that starts with `i`, padded with `fill`.
std::string Padded(int i, size_t n, char fill) {
  std::string s = std::to_string(i) + "-";
  s.resize(n, fill);
  return s;
}

// Everything the limits allow, at once and at its largest: 256 blocks of
// the person and a policy of 256 trusted requesters, 256 blocked clients
// and 256 blocked persons, every text as long as allowed and of a
// character the encoder writes as six bytes. Every method still answers,
// each answer one line, and status events still flow.
TEST_F(HostTest, EveryMethodAnswersInOneLineAtTheLimits) {
  cfg_.tickEvery = 1h;
  Persisted st;
  for (int i = 0; i < 256; ++i) {
    st.blockedPrincipals.push_back(
        BlockedPrincipal{std::string(32, 'k'), Padded(i, 128, 'x'), std::string(120, '<'), {}});
  }
  ASSERT_TRUE(SaveState(cfg_.paths.StateFile(), st));
  auto h = Make();
  approval::ControlAccessPolicy policy = approval::DefaultControlPolicy();
  for (int i = 0; i < 256; ++i) {
    const std::string id = Padded(i, 256, '<');
    policy.approved.push_back(
        approval::ControlIdentity{id, id, id, id, std::string(256, '<'), "2024-01-01T00:00:00Z"});
    policy.blockedClients.push_back(id);
    policy.blockedPersons.push_back(id);
  }
  ASSERT_TRUE(HostAccess::ConfigurePolicy(*h, policy));
  ASSERT_GT(json::Encode(HostAccess::Whole(*h)).size(), 1000000u);
  StartRun(h);

  RawPeer app = Owner();
  ASSERT_TRUE(app.Send(R"({"id":1,"method":"subscribe","params":{"role":"app"}})"));
  ASSERT_FALSE(Answer(app).error);
  while (Event(app, 500ms)) {
  }  // what the start sent

  RawPeer caller = Owner();
  std::string newest = Padded(255, 128, 'x');
  struct Case {
    std::string method, params;
    std::string error;  // the code, "" for a snapshot
  } cases[] = {
      {"status", "", ""},
      {"pause", "", ""},
      {"resume", "", ""},
      {"stopLease", "", ""},
      {"principals.block", R"({"principal":{"kind":"user","id":"one-more"}})", "bad_request"},
      {"principals.unblock",
       R"({"principal":{"kind":")" + std::string(32, 'k') + R"(","id":"0-)" + std::string(126, 'x') +
           R"("}})",
       ""},
      {"principals.block",
       R"({"principal":{"kind":"user","id":"one-more","label":")" + std::string(120, '>') + "\"}}", ""},
      {"grants.add", R"({"principal":"user:u1","op":"service.control","ttlHours":1})", ""},
      {"grants.revoke", R"({"principal":"user:u1","op":""})", ""},
      {"control.respond", R"({"requestId":"r1","allow":true})", "stale_consent"},
      {"unpair", "", ""},
  };
  uint64_t id = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.params);
    ++id;
    ASSERT_TRUE(caller.Send(Sprintf(R"({"id":%d,"method":%q%s})", id, c.method,
                                    c.params.empty() ? std::string() : ",\"params\":" + c.params)));
    ipc::Message m = Answer(caller);
    ASSERT_EQ(m.id, id);
    EXPECT_LE(json::Encode(m).size(), 65535u);
    if (!c.error.empty()) {
      ASSERT_TRUE(m.error);
      EXPECT_EQ(m.error->code, c.error) << m.error->message;
      continue;
    }
    ASSERT_FALSE(m.error) << m.error->code << ": " << m.error->message;
    auto snap = json::Decode<StatusSnapshot>(m.result.bytes);
    ASSERT_TRUE(snap) << snap.error().Message();
    EXPECT_TRUE(snap->trimmed);
    ASSERT_FALSE(snap->blockedPrincipals.empty());
    if (c.method == "principals.block") newest = "one-more";
    EXPECT_EQ(snap->blockedPrincipals.back().id, newest);
  }

  // The pause and what followed reached the subscriber, each in one line.
  bool sawPaused = false;
  while (auto ev = Event(app, 2s)) {
    EXPECT_EQ(ev->event, "status");
    EXPECT_LE(json::Encode(*ev).size(), 65535u);
    auto data = json::Decode<StatusSnapshot>(ev->data.bytes);
    ASSERT_TRUE(data) << data.error().Message();
    EXPECT_TRUE(data->trimmed);
    sawPaused = sawPaused || data->paused;
  }
  EXPECT_TRUE(sawPaused);
  for (const char* other : {R"("audit.tail","params":{"n":500})", R"("gate.state")", R"("devices.list")"}) {
    ++id;
    ASSERT_TRUE(caller.Send(Sprintf(R"({"id":%d,"method":%s})", id, other)));
    ipc::Message m = Answer(caller);
    EXPECT_EQ(m.id, id) << other;
  }
}

TEST_F(HostTest, TheIndicatorIsLaunchedAtMostOnceAMinuteAndOnlyWithAnAppPath) {
  Script(R"({"run": {"sleep": 60}, "status": {"stdout": "{\"paired\": true, \"lease\": {\"id\": \"L\",)"
         R"( \"generation\": 1, \"principal\": {\"kind\": \"user\", \"id\": \"u1\"}}}"}})");
  std::atomic<int> launches{0};
  cfg_.launchIndicator = [&](const std::string& app) -> Status {
    EXPECT_EQ(app, "/Applications/Havelo.app");
    // The first attempt fails: logged, not audited, not retried at once.
    if (launches++ == 0) return hv::New("no window server");
    return Ok();
  };
  cfg_.tickEvery = 1h;
  {
    auto noApp = Make();
    StartRun(noApp);
    noApp->Refresh(rt::Background());
    EXPECT_EQ(launches, 0);
    ASSERT_TRUE(StopRun());
  }

  std::ofstream(cfg_.paths.StateFile()) << R"({"appPath": "/Applications/Havelo.app"})";
  auto h = Make();
  StartRun(h);
  ASSERT_TRUE(Eventually([&] { return launches == 1; }));  // the tick task's first refresh
  ASSERT_TRUE(Eventually([&] { return Logged("host: could not show the indicator: no window server"); }));
  h->Refresh(rt::Background());
  clock_.Advance(60s);
  h->Refresh(rt::Background());
  EXPECT_EQ(launches, 1);
  const auto kinds = AuditKinds();
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "indicator.launch"), 0);
  clock_.Advance(1ms);
  h->Refresh(rt::Background());
  EXPECT_EQ(launches, 2);
  EXPECT_EQ(AuditKinds().back(), "indicator.launch");

  RawPeer indicator = Owner();
  ASSERT_TRUE(indicator.Send(R"({"id":1,"method":"subscribe","params":{"role":"indicator"}})"));
  ASSERT_FALSE(Answer(indicator).error);
  clock_.Advance(2min);
  h->Refresh(rt::Background());
  EXPECT_EQ(launches, 2);
}

TEST_F(HostTest, RemovalNeedsTwoMissesInARowAndHappensOnce) {
  std::ofstream(cfg_.paths.StateFile()) << R"({"appPath": "/Applications/Havelo.app"})";
  std::atomic<bool> installed{false};
  std::atomic<int> purges{0};
  cfg_.appInstalled = [&](const std::string&) { return installed.load(); };
  cfg_.onUninstall = [&] {
    ++purges;
    return Ok();
  };
  auto h = Make();
  HostAccess::CheckInstalled(*h);  // miss
  installed = true;
  HostAccess::CheckInstalled(*h);  // found: the count starts again
  installed = false;
  HostAccess::CheckInstalled(*h);  // miss
  EXPECT_EQ(purges, 0);
  HostAccess::CheckInstalled(*h);  // second miss in a row
  EXPECT_EQ(purges, 1);
  HostAccess::CheckInstalled(*h);
  EXPECT_EQ(purges, 1);
  EXPECT_EQ(Count("revoke"), 1u);
  size_t removals = 0;
  for (const auto& k : AuditKinds()) removals += k == "host.self_uninstall" ? 1 : 0;
  EXPECT_EQ(removals, 1u);
  EXPECT_TRUE(Logged("host: the Havelo app at /Applications/Havelo.app is gone; removing this agent"));
}

TEST_F(HostTest, UninstallHintsLookTwice) {
  std::atomic<bool> installed{true};
  cfg_.appInstalled = [&](const std::string&) { return installed.load(); };

  // No app path known: the hint is ignored at once.
  EXPECT_FALSE(Make()->CheckInstalledNow(rt::Background()));
  EXPECT_TRUE(Logged("host: uninstall hint ignored: the Havelo app is still installed"));

  std::ofstream(cfg_.paths.StateFile()) << R"({"appPath": "/Applications/Havelo.app"})";
  auto h = Make();
  installed = false;
  auto back = std::async(std::launch::async, [&] { return h->CheckInstalledNow(rt::Background()); });
  clock_.AwaitSleepers(1);
  EXPECT_TRUE(Logged("host: uninstall hint: the Havelo app at /Applications/Havelo.app is missing; looking again in 2s"));
  installed = true;
  clock_.Advance(2s);
  EXPECT_FALSE(back.get());
  EXPECT_TRUE(Logged("host: uninstall hint ignored: the Havelo app is back"));

  // A hint whose context ends during the wait says nothing more.
  installed = false;
  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  auto cut = std::async(std::launch::async, [&, c = ctx] { return h->CheckInstalledNow(c); });
  clock_.AwaitSleepers(1);
  const size_t logged = Logs().size();
  cancel();
  EXPECT_FALSE(cut.get());
  EXPECT_EQ(Logs().size(), logged);
  EXPECT_EQ(Count("revoke"), 0u);
}

TEST_F(HostTest, BrokerStateWithoutTheMachineProgram) {
  cfg_.agentBinary = dir_.Join("no-such-havelo-machine");
  auto h = Make();
  broker::HostState st = h->Controllers().BrokerState(rt::Background());
  EXPECT_FALSE(st.lease);
  EXPECT_EQ(st.leaseErr, "machine: the Havelo Machines agent (havelo-machine) is not installed with this app");
  EXPECT_TRUE(h->Controllers().QuiesceAgent(rt::Background()));
  EXPECT_TRUE(Words().empty());
}

TEST_F(HostTest, BrokerStateMarksEndedAndBlockedLeases) {
  std::ofstream(cfg_.paths.StateFile()) << R"({"paused": true})";
  Script(R"({"status": {"stdout": "{\"paired\": true, \"paused\": false, \"lease\": {\"id\": \"L\",)"
         R"( \"generation\": 2, \"mode\": \"control\", \"principal\": {\"kind\": \"user\", \"id\": \"u1\"}}}"}})");
  auto h = Make();
  broker::HostState st = h->Controllers().BrokerState(rt::Background());
  EXPECT_TRUE(st.paused);
  ASSERT_TRUE(st.lease);
  EXPECT_EQ(st.lease->id, "L");
  EXPECT_FALSE(st.lease->ended);

  machine::Lease other{"L", 1, "control", 0, {"user", "u1", ""}};
  h->Controllers().EndLease(other);  // another generation
  EXPECT_FALSE(h->Controllers().BrokerState(rt::Background()).lease->ended);
  other.generation = 2;
  h->Controllers().EndLease(other);
  EXPECT_TRUE(h->Controllers().BrokerState(rt::Background()).lease->ended);

  auto blocked = Make();
  HostAccess::Block(*blocked, BlockedPrincipal{"user", "u1", "", {}});
  EXPECT_TRUE(blocked->Controllers().BrokerState(rt::Background()).lease->ended);
  EXPECT_TRUE(blocked->Controllers().PrincipalBlocked("user", "u1"));
  // An entry with an empty kind or id (a hand-edited state.json) blocks
  // nobody, not even a principal that is empty in the same place.
  HostAccess::Block(*blocked, BlockedPrincipal{"", "u1", "", {}});
  HostAccess::Block(*blocked, BlockedPrincipal{"user", "", "", {}});
  EXPECT_FALSE(blocked->Controllers().PrincipalBlocked("", "u1"));
  EXPECT_FALSE(blocked->Controllers().PrincipalBlocked("user", ""));

  Script(R"({"status": {"exit": 1, "stderr": "boom token=abcdefghijklmnop"}})");
  broker::HostState failed = blocked->Controllers().BrokerState(rt::Background());
  EXPECT_FALSE(failed.lease);
  EXPECT_NE(failed.leaseErr.find("machine: status exited 1"), std::string::npos) << failed.leaseErr;
  EXPECT_EQ(failed.leaseErr.find("abcdefghijklmnop"), std::string::npos) << failed.leaseErr;

  // Neither the agent's own pause nor a host that is not enabled counts.
  std::ofstream(cfg_.paths.StateFile()) << R"({"enabled": false, "paused": false})";
  Script(R"({"status": {"stdout": "{\"paired\": true, \"paused\": true}"}})");
  EXPECT_FALSE(Make()->Controllers().BrokerState(rt::Background()).paused);
}

TEST_F(HostTest, SessionEnvWithoutHelloTakesTheDaemonsOwnValues) {
  ::setenv("DISPLAY", ":7", 1);
  ::setenv("XAUTHORITY", "", 1);
  ::unsetenv("WAYLAND_DISPLAY");
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::setenv("XDG_RUNTIME_DIR", "/run/user/501", 1);
  ::setenv("HOME_NOT_SHOWN", "x", 1);
  auto h = Make();
  EXPECT_EQ(h->SessionEnv(),
            (std::map<std::string, std::string>{{"DISPLAY", ":7"}, {"XDG_RUNTIME_DIR", "/run/user/501"}}));
}

}  // namespace
}  // namespace hv::agentd::host
