// havelo-native as the browser runs it, beside the desktop application's
// pairing double, driven as the extension drives it.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "apps/desktop/agent/internal/nativepair/nativepair.h"
#include "base/net/net.h"
#include "testing/fake-desktop-app/pairing.h"
#include "testing/support/temp_dir.h"
#include "tests/e2e/extension_driver.h"

namespace hv {
namespace {

namespace np = agentd::nativepair;
using namespace std::chrono_literals;
using e2e::ExtensionDriver;
using testing::FakePairingApp;
using testing::PairingScript;

constexpr const char* kRefusal = "native_pairing_refused\n";

struct Desktop {
  testsupport::TempDir tmp{"native"};
  std::unique_ptr<FakePairingApp> app;

  explicit Desktop(const std::string& folder = "app") {
    auto started = FakePairingApp::Start(tmp.Join(folder), HV_HAVELO_NATIVE);
    EXPECT_TRUE(started.has_value()) << started.error().Message();
    if (started) app = std::move(*started);
  }
};

template <class T>
T Decode(const Result<std::string>& bytes) {
  T out;
  EXPECT_TRUE(bytes.has_value()) << bytes.error().Message();
  if (bytes) {
    EXPECT_TRUE(np::Strict(*bytes, out).has_value()) << *bytes;
  }
  return out;
}

bool Unanswered(const Result<std::string>& got) {
  return !got.has_value() && IsExactly(got.error(), net::ErrEOF);
}

TEST(HaveloNative, Version) {
  Desktop s;
  auto d = ExtensionDriver::Start(s.app->Program(), {"--version"});
  ASSERT_TRUE(d.has_value());
  auto end = d->Wait();
  ASSERT_TRUE(end.has_value());
  EXPECT_TRUE(end->state.Success()) << end->state.String();
  EXPECT_EQ(end->stdOut, "0.2.47\n");
  EXPECT_EQ(end->stdErr, "");
}

TEST(HaveloNative, AWholePairing) {
  // A folder too deep for a socket address of its own.
  Desktop s(std::string(120, 'd') + "/Havelo Desktop");
  auto d = ExtensionDriver::Start(s.app->Program());
  ASSERT_TRUE(d.has_value()) << d.error().Message();

  np::Request prepare = d->Prepare();
  ASSERT_TRUE(d->Send(prepare).has_value());
  auto state = Decode<np::PairingState>(d->Receive());
  ASSERT_TRUE(state.active);
  EXPECT_EQ(state.transcript.profileNonce, prepare.profileNonce);

  ASSERT_TRUE(d->Send(d->Plain("hello")).has_value());
  auto challenge = Decode<np::Challenge>(d->Receive());
  EXPECT_EQ(np::Canonical(challenge.transcript), np::Canonical(state.transcript));
  EXPECT_EQ(challenge.desktopSignature, state.desktopSignature);

  ASSERT_TRUE(d->Send(d->Pair(state)).has_value());
  auto permit = Decode<np::Permit>(d->Receive());
  EXPECT_EQ(permit.kind, "enrollment_permit");
  EXPECT_EQ(np::Canonical(permit.transcript), np::Canonical(state.transcript));

  ASSERT_TRUE(d->Send(d->Plain("connected")).has_value());
  auto conn = Decode<np::Connection>(d->Receive());
  EXPECT_TRUE(conn.connected);
  EXPECT_EQ(conn.machineId, state.transcript.desktopMachineId);

  // The browser closes its end right after the stop: the input ends at a
  // frame boundary, whatever the watcher does once the state is inactive.
  ASSERT_TRUE(d->Send(d->Plain("stop")).has_value());
  d->CloseInput();
  auto stopped = d->Receive();
  ASSERT_TRUE(stopped.has_value()) << stopped.error().Message();
  EXPECT_EQ(*stopped, R"({"stopped":true})");

  auto end = d->Wait();
  ASSERT_TRUE(end.has_value());
  EXPECT_TRUE(end->state.Success()) << end->state.String() << ": " << end->stdErr;
  EXPECT_EQ(end->stdOut, "");
  EXPECT_EQ(end->stdErr, "");
  EXPECT_EQ(s.app->Received(), (std::vector<std::string>{"prepare", "enroll", "connected", "stop"}));
  EXPECT_FALSE(s.app->State().active);
}

TEST(HaveloNative, AfterAStopTheWatcherEndsTheConnection) {
  Desktop s;
  auto d = ExtensionDriver::Start(s.app->Program());
  ASSERT_TRUE(d.has_value());
  ASSERT_TRUE(d->Send(d->Prepare()).has_value());
  ASSERT_TRUE(d->Receive().has_value());
  ASSERT_TRUE(d->Send(d->Plain("stop")).has_value());
  ASSERT_TRUE(d->Receive().has_value());

  // The input stays open: only the watcher can end the connection, and the
  // program is gone before any further request could be answered.
  auto end = d->Wait();
  ASSERT_TRUE(end.has_value()) << end.error().Message();
  EXPECT_EQ(end->state.ExitCode(), 1);
  EXPECT_EQ(end->stdErr, kRefusal);
  EXPECT_EQ(end->stdOut, "");
  EXPECT_EQ(s.app->Received(), (std::vector<std::string>{"prepare", "stop"}));
}

TEST(HaveloNative, ARequestWaitingWhenTheWatcherEndsTheConnectionIsNotAnswered) {
  Desktop s;
  auto d = ExtensionDriver::Start(s.app->Program());
  ASSERT_TRUE(d.has_value());
  ASSERT_TRUE(d->Send(d->Prepare()).has_value());
  ASSERT_TRUE(d->Receive().has_value());

  // The stop's answer is held long after the inactive state is written, so
  // the watcher ends the connection while the stop is still being handled
  // and a further request already waits on the input.
  PairingScript slow;
  slow.answerDelay = 800ms;
  s.app->SetScript(slow);
  ASSERT_TRUE(d->Send(d->Plain("stop")).has_value());
  ASSERT_TRUE(d->Send(d->Prepare()).has_value());

  auto stopped = d->Receive();
  ASSERT_TRUE(stopped.has_value()) << stopped.error().Message();
  EXPECT_EQ(*stopped, R"({"stopped":true})");
  EXPECT_TRUE(Unanswered(d->Receive()));
  auto end = d->Wait();
  ASSERT_TRUE(end.has_value()) << end.error().Message();
  EXPECT_EQ(end->state.ExitCode(), 1);
  EXPECT_EQ(end->stdErr, kRefusal);
  EXPECT_EQ(s.app->Received(), (std::vector<std::string>{"prepare", "stop"}));
}

TEST(HaveloNative, TwoMoreArgumentsAreIgnored) {
  Desktop s;
  auto d = ExtensionDriver::Start(s.app->Program(), {ExtensionDriver::Origin(), "--parent-window=0", "x"});
  ASSERT_TRUE(d.has_value());
  ASSERT_TRUE(d->Send(d->Prepare()).has_value());
  EXPECT_TRUE(Decode<np::PairingState>(d->Receive()).active);
  d->CloseInput();
  auto end = d->Wait();
  ASSERT_TRUE(end.has_value());
  EXPECT_TRUE(end->state.Success()) << end->stdErr;
}

TEST(HaveloNative, AStateFileOfTheLargestSizeIsRead) {
  Desktop s;
  PairingScript script;
  script.padTo = np::kMaxFrame;
  s.app->SetScript(script);
  auto d = ExtensionDriver::Start(s.app->Program());
  ASSERT_TRUE(d.has_value());
  ASSERT_TRUE(d->Send(d->Prepare()).has_value());
  ASSERT_TRUE(d->Receive().has_value());
  ASSERT_TRUE(d->Send(d->Plain("hello")).has_value());
  auto challenge = Decode<np::Challenge>(d->Receive());
  EXPECT_EQ(challenge.kind, "challenge");
  d->CloseInput();
  auto end = d->Wait();
  ASSERT_TRUE(end.has_value());
  EXPECT_TRUE(end->state.Success()) << end->stdErr;
}

// Each case ends with exit status 1, the one refusal line and no answer to
// its last request; the answers before it are all given.
TEST(HaveloNative, Refusals) {
  const std::string other = "chrome-extension://" + std::string(32, 'a') + "/";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::function<void(FakePairingApp&)> setup;
    // The requests; all but the last are answered.
    std::vector<std::string> kinds;
    std::function<void(FakePairingApp&)> check;
  };
  auto withScript = [](std::function<void(PairingScript&)> edit) {
    return [edit](FakePairingApp& app) {
      PairingScript script;
      edit(script);
      app.SetScript(script);
      ASSERT_TRUE(app.Rewrite().has_value());
    };
  };
  auto none = [](FakePairingApp&) {};
  auto noEnrollment = [](FakePairingApp& app) {
    EXPECT_EQ(app.Received(), (std::vector<std::string>{"prepare"}));
  };
  const std::vector<std::string> origin{ExtensionDriver::Origin()};
  const Case cases[] = {
      {"no argument", {}, none, {"hello"}, none},
      {"four arguments", {origin[0], "a", "b", "c"}, none, {"prepare"}, none},
      {"--version and another", {"--version", "x"}, none, {"hello"}, none},
      {"another extension",
       {other},
       none,
       {"prepare"},
       [](FakePairingApp& app) { EXPECT_EQ(app.Connections(), 0u); }},
      {"missing state file",
       origin,
       [](FakePairingApp& app) { ASSERT_TRUE(app.RemoveState()); },
       {"hello"},
       none},
      {"missing state file, nothing sent",
       origin,
       [](FakePairingApp& app) { ASSERT_TRUE(app.RemoveState()); },
       {},
       none},
      {"state file 0640", origin, withScript([](PairingScript& s) { s.fileMode = 0640; }), {"hello"}, none},
      {"state file a symbolic link",
       origin,
       withScript([](PairingScript& s) { s.symlink = true; }),
       {"hello"},
       none},
      {"state file of 16385 bytes",
       origin,
       withScript([](PairingScript& s) { s.padTo = np::kMaxFrame + 1; }),
       {"hello"},
       none},
      {"stop answered while still active",
       origin,
       withScript([](PairingScript& s) { s.stopKeepsState = true; }),
       {"prepare", "stop"},
       none},
      {"enrolment with 121 s left",
       origin,
       withScript([](PairingScript& s) { s.issueOffset = 1500ms; }),
       {"prepare", "pair"},
       noEnrollment},
      {"permit after expiry",
       origin,
       withScript([](PairingScript& s) {
         s.life = 3000ms;
         s.permitAfterExpiry = true;
       }),
       {"prepare", "pair"},
       none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Desktop s;
    c.setup(*s.app);
    auto d = ExtensionDriver::Start(s.app->Program(), c.args);
    ASSERT_TRUE(d.has_value());
    np::PairingState state;
    for (size_t i = 0; i < c.kinds.size(); i++) {
      const std::string& kind = c.kinds[i];
      np::Request req = kind == "prepare" ? d->Prepare() : kind == "pair" ? d->Pair(state) : d->Plain(kind);
      // The host may already have gone; then the write fails and nothing
      // is answered either.
      (void)d->Send(req);
      auto got = d->Receive();
      if (i + 1 < c.kinds.size()) {
        ASSERT_TRUE(got.has_value()) << kind << ": " << got.error().Message();
        if (kind == "prepare") state = Decode<np::PairingState>(got);
      } else {
        EXPECT_TRUE(Unanswered(got)) << kind;
      }
    }
    auto end = d->Wait();
    ASSERT_TRUE(end.has_value()) << end.error().Message();
    EXPECT_EQ(end->state.ExitCode(), 1);
    EXPECT_EQ(end->stdErr, kRefusal);
    EXPECT_EQ(end->stdOut, "");
    c.check(*s.app);
  }
}

}  // namespace
}  // namespace hv
