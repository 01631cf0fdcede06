#include "apps/desktop/agent/internal/machine/machine.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <optional>

#include "apps/desktop/agent/internal/machine/test_support.h"
#include "base/json/record.h"
#include "base/rt/thread.h"
#include "config/settings.h"

namespace hv::agentd::machine {
namespace {

using namespace std::chrono_literals;
using test::Call;
using test::FakeMachine;

const std::string kKey(32, '\x07');
const std::string kCode = std::string(settings::kPairingCodePrefix);
const std::string kSecret = std::string(settings::kEnrollSecretPrefix);
constexpr const char* kStorageVar = "HAVELO_MACHINE_STORAGE_STDIN";
constexpr const char* kLoopbackVar = "HAVELO_MACHINE_INSECURE_LOOPBACK";

// The outcome of an operation as one text: "ok", the decoded record as
// JSON, or the error's text.
template <class T>
std::string Outcome(const Result<T>& r) {
  if (!r) return r.error().Message();
  if constexpr (std::is_void_v<T>) {
    return "ok";
  } else {
    return json::Encode(*r);
  }
}

struct OneShotCase {
  const char* name;
  bool keyHeld;
  const char* script;
  std::function<std::string(const Agent&)> run;
  std::string want;                   // Outcome of the operation
  std::vector<std::string> wantArgv;  // "S" stands for the state directory; empty: nothing ran
  std::string wantStdin;              // after the key, when one is held
  std::map<std::string, std::optional<std::string>> wantEnv;  // nullopt: absent
};

TEST(Agent, OneShotRuns) {
  const auto ctx = rt::Background();
  const Lease lease{"lease-9", 7, "control", 1700000000000, {"user", "ann", "Ann"}};
  const std::vector<OneShotCase> cases = {
      {"status with a key",
       true,
       R"({"status":{"stdout":"\n {\"Paired\":true,\"machineId\":\"m-1\",\"extra\":1,\"lease\":{\"id\":\"l\",\"generation\":2,\"principal\":{\"kind\":\"user\",\"id\":\"ann\"}},\"machines\":[{\"orgId\":\"o-2\"}]}\n"}})",
       [&](const Agent& a) { return Outcome(a.StatusReport(ctx)); },
       R"({"machines":[{"paired":false,"machineId":"","orgId":"o-2","name":"","labels":[],"online":false,"paused":false,"lastError":"","lease":null,"agentVersion":"","capabilities":[]}],"paired":true,"machineId":"m-1","orgId":"","name":"","labels":[],"online":false,"paused":false,"lastError":"","lease":{"id":"l","generation":2,"mode":"","principal":{"kind":"user","id":"ann","label":""},"expiresAt":0},"agentVersion":"","capabilities":[]})",
       {"status", "--state-dir", "S", "--json"},
       "",
       {{kStorageVar, "1"}, {kLoopbackVar, std::nullopt}}},
      {"pair with a key: the code on standard input, labels in order",
       true,
       R"({"pair":{"stdout":"{\"machineId\":\"m-1\",\"orgId\":\"o-1\",\"name\":\"box\"}"}})",
       [&](const Agent& a) {
         return Outcome(a.Pair(ctx, "https://svc", kCode + "abc", "box", {"x", "y"}));
       },
       R"({"machineId":"m-1","orgId":"o-1","name":"box"})",
       {"pair", "--state-dir", "S", "--server", "https://svc", "--name", "box", "--code-stdin", "--label",
        "x", "--label", "y", "--json"},
       kCode + "abc\n",
       {{kStorageVar, "1"}}},
      {"a code that is only the prefix passes the local check",
       false,
       "",
       [&](const Agent& a) { return Outcome(a.Pair(ctx, "https://svc", kCode, "box", {})); },
       "{\"machineId\":\"\",\"orgId\":\"\",\"name\":\"\"}",
       {"pair", "--state-dir", "S", "--server", "https://svc", "--name", "box", "--code-stdin", "--json"},
       kCode + "\n",
       {}},
      {"a code of four characters runs nothing",
       true,
       "",
       [&](const Agent& a) { return Outcome(a.Pair(ctx, "https://svc", kCode.substr(0, 4), "box", {})); },
       "machine: that is not a Havelo pairing code",
       {},
       "",
       {}},
      {"a code with another prefix runs nothing",
       true,
       "",
       [&](const Agent& a) { return Outcome(a.Pair(ctx, "https://svc", kSecret + "abc", "box", {})); },
       "machine: that is not a Havelo pairing code",
       {},
       "",
       {}},
      {"presence without a key: the challenge exactly, no storage entry",
       false,
       R"({"presence":{"stdout":"{\"proof\":\"p\",\"n\":[1,2]}"}})",
       [&](const Agent& a) { return Outcome(a.PresenceProve(ctx, "m-1", "chal\x01lenge")); },
       R"({"n":[1,2],"proof":"p"})",
       {"presence", "--state-dir", "S", "--machine", "m-1", "--json"},
       "chal\x01lenge",
       {{kStorageVar, std::nullopt}}},
      {"enroll over plain http to a loopback server, appending",
       true,
       R"({"enroll":{"stdout":"{\"enrollmentId\":\"e-1\",\"machines\":[{\"id\":\"m-2\",\"orgId\":\"o-2\"}]}"}})",
       [&](const Agent& a) { return Outcome(a.Enroll(ctx, true, "http://127.0.0.1:9", kSecret + "secret")); },
       R"({"enrollmentId":"e-1","machines":[{"id":"m-2","orgId":"o-2"}]})",
       {"enroll", "--state-dir", "S", "--api", "http://127.0.0.1:9", "--exchange", "-", "--append", "--json"},
       kSecret + "secret\n",
       {{kLoopbackVar, "1"}, {kStorageVar, "1"}}},
      {"enroll over https",
       false,
       R"({"enroll":{"stdout":"{\"enrollmentId\":\"e-1\"}"}})",
       [&](const Agent& a) { return Outcome(a.Enroll(ctx, false, "https://svc", kSecret + "secret")); },
       R"({"enrollmentId":"e-1","machines":[]})",
       {"enroll", "--state-dir", "S", "--api", "https://svc", "--exchange", "-", "--json"},
       kSecret + "secret\n",
       {{kLoopbackVar, "0"}}},
      {"enroll with a pairing code runs nothing",
       false,
       "",
       [&](const Agent& a) { return Outcome(a.Enroll(ctx, false, "https://svc", kCode + "secret")); },
       "machine: that is not a Havelo enrollment secret",
       {},
       "",
       {}},
      {"an error document with a message",
       false,
       R"({"status":{"exit":5,"stdout":" {\"error\":{\"code\":\"x\",\"message\":\"y\"}}\n","stderr":"boom"}})",
       [&](const Agent& a) { return Outcome(a.StatusReport(ctx)); },
       "machine: status: y (x)",
       {"status", "--state-dir", "S", "--json"},
       "",
       {}},
      {"an error document without a message",
       false,
       R"({"status":{"exit":5,"stdout":"{\"error\":{\"code\":\"x\",\"message\":\"\"}}","stderr":"\n  it broke \n"}})",
       [&](const Agent& a) { return Outcome(a.StatusReport(ctx)); },
       "machine: status exited 5: it broke",
       {"status", "--state-dir", "S", "--json"},
       "",
       {}},
      {"a failure without JSON",
       false,
       R"({"pause":{"exit":5,"stdout":"oops","stderr":"it broke\n"}})",
       [&](const Agent& a) { return Outcome(a.Pause(ctx)); },
       "machine: pause exited 5: it broke",
       {"pause", "--state-dir", "S", "--json"},
       "",
       {}},
      {"success with output that is not JSON",
       false,
       R"({"identity":{"stdout":"not json"}})",
       [&](const Agent& a) { return Outcome(a.Identity(ctx)); },
       "machine: identity: unreadable output: invalid character 'o' in literal null (expecting 'u')",
       {"identity", "--state-dir", "S", "--json"},
       "",
       {}},
      {"success with a wrong type",
       false,
       R"({"identity":{"stdout":"{\"os\":5}"}})",
       [&](const Agent& a) { return Outcome(a.Identity(ctx)); },
       "machine: identity: unreadable output: json: cannot unmarshal number into field os of type string",
       {"identity", "--state-dir", "S", "--json"},
       "",
       {}},
      {"pause ignores what it prints",
       false,
       R"({"pause":{"stdout":"anything at all"}})",
       [&](const Agent& a) { return Outcome(a.Pause(ctx)); },
       "ok",
       {"pause", "--state-dir", "S", "--json"},
       "",
       {}},
      {"revoke as supervised",
       false,
       "",
       [&](const Agent& a) { return Outcome(a.Revoke(ctx)); },
       "ok",
       {"revoke", "--state-dir", "S", "--supervised", "--json"},
       "",
       {}},
      {"the consent report sends the lease's id and generation",
       true,
       R"({"consent-report":{"stdout":"{\"askId\":\"a-1\",\"status\":\"pending\"}"}})",
       [&](const Agent& a) { return Outcome(a.ReportConsent(ctx, "m-1", "c-1", "yes", lease)); },
       R"({"askId":"a-1","status":"pending","answer":""})",
       {"consent-report", "--state-dir", "S", "--machine", "m-1", "--json"},
       R"({"answer":"yes","generation":7,"leaseId":"lease-9","localConsentId":"c-1"})",
       {{kStorageVar, "1"}}},
      {"the consent question",
       false,
       "",
       [&](const Agent& a) { return Outcome(a.ReadConsent(ctx, "m-1", "a-<1>", "")); },
       R"({"askId":"","status":"","answer":""})",
       {"consent-answer", "--state-dir", "S", "--machine", "m-1", "--json"},
       R"({"answer":"","askId":"a-\u003c1\u003e"})",
       {}},
      {"browser pair sign: the transcript unchanged, texts back",
       false,
       R"({"browser-pair-sign":{"stdout":"{\"signature\":\"s\",\"publicKey\":\"k\"}"}})",
       [&](const Agent& a) { return Outcome(a.BrowserPairSign(ctx, "t\nr\n")); },
       R"({"publicKey":"k","signature":"s"})",
       {"browser-pair-sign", "--state-dir", "S", "--json"},
       "t\nr\n",
       {}},
      {"devices of any values",
       false,
       R"({"devices":{"stdout":"{\"android\":[{\"serial\":\"e1\"}],\"ok\":true}"}})",
       [&](const Agent& a) { return Outcome(a.Devices(ctx)); },
       R"({"android":[{"serial":"e1"}],"ok":true})",
       {"devices", "--state-dir", "S", "--json"},
       "",
       {}},
  };

  ASSERT_EQ(::setenv("HV_TEST_DAEMON", "daemon", 1), 0);
  for (const OneShotCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMachine fake;
    if (*c.script) fake.Script(c.script);
    // The host's entries come before the caller's and the storage entry,
    // so theirs win.
    fake.agent->EnvFn = [] {
      return std::vector<std::string>{"HV_TEST_HOST=host", std::string(kStorageVar) + "=0",
                                      std::string(kLoopbackVar) + "=0"};
    };
    if (c.keyHeld) {
      ASSERT_TRUE(fake.agent->SetStorageKey(kKey));
    }

    EXPECT_EQ(c.run(*fake.agent), c.want);

    std::vector<Call> calls = fake.Calls();
    if (c.wantArgv.empty()) {
      EXPECT_TRUE(calls.empty());
      continue;
    }
    ASSERT_EQ(calls.size(), 1u);
    std::vector<std::string> argv = c.wantArgv;
    for (std::string& a : argv) {
      if (a == "S") a = fake.StateDir();
    }
    EXPECT_EQ(calls[0].argv, argv);
    EXPECT_EQ(calls[0].StdIn(), (c.keyHeld ? kKey : "") + c.wantStdin);
    EXPECT_EQ(calls[0].env["HV_TEST_DAEMON"], "daemon");
    EXPECT_EQ(calls[0].env["HV_TEST_HOST"], "host");
    for (const auto& [name, value] : c.wantEnv) {
      auto it = calls[0].env.find(name);
      if (!value) {
        EXPECT_TRUE(it == calls[0].env.end() || it->second == "0") << name;
      } else {
        ASSERT_NE(it, calls[0].env.end()) << name;
        EXPECT_EQ(it->second, *value) << name;
      }
    }
  }
}

TEST(Agent, FailuresCarryTheirCause) {
  FakeMachine fake;
  fake.Script(
      R"({"status":{"exit":4,"stdout":"{\"error\":{\"code\":\"not_paired\",\"message\":\"not paired\"}}"}})");
  auto st = fake.agent->StatusReport(rt::Background());
  ASSERT_FALSE(st);
  const CLIError* cli = As<CLIError>(st.error());
  ASSERT_NE(cli, nullptr);
  EXPECT_EQ(cli->cmd, "status");
  EXPECT_EQ(cli->code, "not_paired");
  EXPECT_EQ(cli->message, "not paired");

  // A replacement runner gets the argument vector and input but no
  // environment; its failure is wrapped and stays testable.
  const Sentinel boom{"boom"};
  std::vector<std::string> seenArgs;
  std::string seenInput;
  fake.agent->Exec = [&](const rt::ContextPtr&, std::string_view in, const std::string& program,
                         const std::vector<std::string>& args) {
    EXPECT_EQ(program, test::kFakeMachine);
    seenArgs = args;
    seenInput = in;
    return ExecOutput{"", "", -1, Error(boom)};
  };
  ASSERT_TRUE(fake.agent->SetStorageKey(kKey));
  auto r = fake.agent->PresenceProve(rt::Background(), "m", "c");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "machine: presence: boom");
  EXPECT_TRUE(Is(r.error(), boom));
  EXPECT_EQ(seenArgs, (std::vector<std::string>{"presence", "--state-dir", fake.StateDir(), "--machine", "m",
                                                "--json"}));
  EXPECT_EQ(seenInput, kKey + "c");
  EXPECT_EQ(fake.Calls().size(), 1u);  // only the first run reached the program

  // A context already ended starts nothing.
  fake.agent->Exec = nullptr;
  auto [ended, cancel] = rt::WithCancel(rt::Background());
  cancel();
  EXPECT_EQ(Outcome(fake.agent->Identity(ended)), "machine: identity: context canceled");
}

// The status is read on one of the daemon's threads, whose stack is small:
// a document nested far beyond any the program writes is refused as it is
// read, never bound to the status level by level.
TEST(Agent, StatusOutputIsReadOnADaemonThread) {
  auto nested = [](int levels) {
    std::string s;
    for (int i = 0; i < levels; ++i) s += R"({"machines":[)";
    s += "{}";
    for (int i = 0; i < levels; ++i) s += "]}";
    return s;
  };
  const std::string rest =
      R"("name":"","labels":[],"online":false,"paused":false,"lastError":"","lease":null,"agentVersion":"",)"
      R"("capabilities":[]})";
  struct Case {
    const char* name;
    std::string out;
    std::string want;  // Outcome
  };
  const Case cases[] = {
      {"two organizations", R"({"paired":true,"machineId":"m1","orgId":"o1","machines":[{"orgId":"o2"}]})",
       R"({"machines":[{"paired":false,"machineId":"","orgId":"o2",)" + rest +
           R"(],"paired":true,"machineId":"m1","orgId":"o1",)" + rest},
      {"nested as deep as the reader allows", nested(4999),
       "machine: status: unreadable output: exceeded max depth"},
  };
  FakeMachine fake;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.agent->Exec = [&](const rt::ContextPtr&, std::string_view, const std::string&,
                           const std::vector<std::string>&) {
      return ExecOutput{c.out, "", 0, std::nullopt};
    };
    std::string got;
    pthread_t thread;
    ASSERT_TRUE(rt::StartThread(
        "status", [&] { got = Outcome(fake.agent->StatusReport(rt::Background())); }, &thread));
    ASSERT_EQ(::pthread_join(thread, nullptr), 0);
    EXPECT_EQ(got, c.want);
  }
}

TEST(Agent, NotInstalled) {
  testsupport::TempDir dir("hv-machine");
  std::ofstream(dir.Join("plain")) << "#!/bin/sh\n";
  ASSERT_EQ(::chmod(dir.Join("plain").c_str(), 0644), 0);
  ASSERT_EQ(::symlink(test::kFakeMachine.c_str(), dir.Join("link").c_str()), 0);
  ASSERT_EQ(::symlink(dir.Path().c_str(), dir.Join("dirlink").c_str()), 0);
  for (const std::string& binary : {std::string(), dir.Join("missing"), dir.Path(), dir.Join("dirlink")}) {
    SCOPED_TRACE(binary);
    auto a = New(binary, dir.Path());
    EXPECT_FALSE(a->Present());
    auto st = a->StatusReport(rt::Background());
    ASSERT_FALSE(st);
    EXPECT_TRUE(IsExactly(st.error(), ErrNotInstalled));
    EXPECT_EQ(st.error().Message(),
              "machine: the Havelo Machines agent (havelo-machine) is not installed with this app");
  }
  EXPECT_TRUE(New(dir.Join("link"), dir.Path())->Present());

  // Present but not runnable: the start failure, wrapped with the command.
  auto a = New(dir.Join("plain"), dir.Path());
  EXPECT_TRUE(a->Present());
  auto st = a->Pause(rt::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("machine: pause: fork/exec " + dir.Join("plain") + ": ", 0), 0u)
      << st.error().Message();
}

TEST(Agent, StorageKeyIsSetOnce) {
  FakeMachine fake;
  Agent& a = *fake.agent;
  EXPECT_EQ(a.SetStorageKey(std::string(31, 'k')).error().Message(), "invalid password storage key");
  EXPECT_EQ(a.SetStorageKey(std::string(33, 'k')).error().Message(), "invalid password storage key");
  EXPECT_TRUE(a.SetStorageKey(kKey));
  EXPECT_TRUE(a.SetStorageKey(kKey));
  EXPECT_EQ(a.SetStorageKey(std::string(32, 'z')).error().Message(),
            "password storage is already unlocked with another key");
  EXPECT_EQ(a.SetStorageKey("short").error().Message(), "invalid password storage key");
  ASSERT_TRUE(a.StatusReport(rt::Background()));
  ASSERT_EQ(fake.Calls().size(), 1u);
  EXPECT_EQ(fake.Calls()[0].StdIn(), kKey);
}

TEST(Agent, TimeLimitAndLingeringOutput) {
  FakeMachine fake;
  fake.Script(R"({"status":{"sleep":60,"stderr":"slow\n"},
                  "identity":{"stdout":"{\"os\":\"linux\"}","holdOutput":true}})");
  fake.agent->Timeout = 5s;  // room for the fake to start on a loaded machine
  auto start = std::chrono::steady_clock::now();
  auto st = fake.agent->StatusReport(rt::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "machine: status exited -1: slow");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);

  // A child that keeps standard output open for 30 s costs at most the 2 s
  // drain.
  fake.agent->Timeout = 60s;
  start = std::chrono::steady_clock::now();
  auto id = fake.agent->Identity(rt::Background());
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(id->os, "linux");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST(Agent, SupervisedCommand) {
  ASSERT_EQ(::setenv("HV_TEST_DAEMON", "daemon", 1), 0);
  FakeMachine fake;
  fake.agent->EnvFn = [] { return std::vector<std::string>{"HV_A=host", "HV_B=host"}; };
  PreparedProcess p = fake.agent->RunCommand({"HV_B=caller"});
  EXPECT_EQ(p.spec.argv, (std::vector<std::string>{test::kFakeMachine, "run", "--state-dir", fake.StateDir(),
                                                   "--supervised"}));
  EXPECT_TRUE(p.spec.inheritEnv);
  EXPECT_EQ(p.spec.env, (std::vector<std::string>{"HV_A=host", "HV_B=host", "HV_B=caller"}));
  EXPECT_EQ(p.spec.stdIn.kind, proc::Stream::Kind::Null);
  EXPECT_EQ(p.spec.stdOut.kind, proc::Stream::Kind::Null);
  EXPECT_EQ(p.spec.stdErr.kind, proc::Stream::Kind::Null);
  EXPECT_TRUE(p.stdIn.empty());

  ASSERT_TRUE(fake.agent->SetStorageKey(kKey));
  auto child = StartPrepared(fake.agent->RunCommand({"HV_B=caller"}));
  ASSERT_TRUE(child) << child.error().Message();
  auto state = child->Wait();
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->Success());
  std::vector<Call> calls = fake.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].StdIn(), kKey);
  EXPECT_EQ(calls[0].env, (std::map<std::string, std::string>{{"HAVELO_MACHINE_STORAGE_STDIN", "1"},
                                                              {"HV_A", "host"},
                                                              {"HV_B", "caller"},
                                                              {"HV_TEST_DAEMON", "daemon"}}));
}

TEST(Records, StatusWrittenBack) {
  MachineStatus s;
  s.paired = true;
  EXPECT_EQ(json::Encode(s),
            R"({"paired":true,"machineId":"","orgId":"","name":"","labels":[],"online":false,"paused":false,)"
            R"("lastError":"","lease":null,"agentVersion":"","capabilities":[]})");
}

}  // namespace
}  // namespace hv::agentd::machine
