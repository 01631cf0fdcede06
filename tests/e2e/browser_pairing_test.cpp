// havelo-native as the browser runs it, beside the desktop application's
// pairing double, driven as the extension drives it.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "apps/desktop/agent/internal/machine/machine.h"
#include "apps/desktop/agent/internal/nativepair/nativepair.h"
#include "base/crypto/crypto.h"
#include "base/fs/dirs.h"
#include "base/net/net.h"
#include "base/rt/context.h"
#include "tools/havelo-machine/internal/state/state.h"
#include "testing/fake-desktop-app/pairing.h"
#include "testing/support/temp_dir.h"
#include "tests/e2e/extension_driver.h"

namespace hv {
namespace {

namespace np = agentd::nativepair;
using namespace std::chrono_literals;
using e2e::ExtensionDriver;
using testing::DesktopSide;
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

  // The browser closes its end right after the stop, before the stop is
  // answered: the input ends at a frame boundary, so the end after a
  // successful stop is a clean one.
  PairingScript held;
  held.holdAnswers = true;
  s.app->SetScript(held);
  ASSERT_TRUE(d->Send(d->Plain("stop")).has_value());
  d->CloseInput();
  s.app->ReleaseAnswers();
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

TEST(HaveloNative, AfterASuccessfulStopTheConnectionEnds) {
  Desktop s;
  auto d = ExtensionDriver::Start(s.app->Program());
  ASSERT_TRUE(d.has_value());
  ASSERT_TRUE(d->Send(d->Prepare()).has_value());
  ASSERT_TRUE(d->Receive().has_value());
  ASSERT_TRUE(d->Send(d->Plain("stop")).has_value());
  ASSERT_TRUE(d->Receive().has_value());

  // The input stays open, and the pairing may have been prepared and
  // stopped between two readings of the watcher: the stop itself ends the
  // connection, before any further request could be answered.
  auto end = d->Wait();
  ASSERT_TRUE(end.has_value()) << end.error().Message();
  EXPECT_EQ(end->state.ExitCode(), 1);
  EXPECT_EQ(end->stdErr, kRefusal);
  EXPECT_EQ(end->stdOut, "");
  EXPECT_EQ(s.app->Received(), (std::vector<std::string>{"prepare", "stop"}));
}

TEST(HaveloNative, ARequestWaitingBehindASuccessfulStopIsNotAnswered) {
  Desktop s;
  auto d = ExtensionDriver::Start(s.app->Program());
  ASSERT_TRUE(d.has_value());
  ASSERT_TRUE(d->Send(d->Prepare()).has_value());
  ASSERT_TRUE(d->Receive().has_value());

  // The stop's answer is held until a further request already waits on
  // the input.
  PairingScript held;
  held.holdAnswers = true;
  s.app->SetScript(held);
  ASSERT_TRUE(d->Send(d->Plain("stop")).has_value());
  ASSERT_TRUE(d->Send(d->Prepare()).has_value());
  s.app->ReleaseAnswers();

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

// A computer enrolled with an https service, its state folder written as
// the machine agent's pairing leaves it (no service double serves TLS the
// agent would trust, and signing calls no service), signing through the
// daemon's driver of the real havelo-machine.
class EnrolledComputer {
 public:
  static constexpr const char* kService = "https://svc.example:8443";
  static constexpr const char* kOrgId = "6ba7b811-9dad-11d1-80b4-00c04fd430c8";
  static constexpr const char* kMachineId = "0e1a3c52-7b9d-4f2e-8a61-5c3d2b1e9f70";

  explicit EnrolledComputer(const std::string& stateDir)
      : agent_(agentd::machine::New(HV_HAVELO_MACHINE, stateDir)) {
    auto home = machine::state::Open(stateDir, machine::state::Environment(fs::ProcessEnvironment(), -1));
    EXPECT_TRUE(home.has_value()) << home.error().Message();
    if (!home) return;
    auto key = home->LoadOrCreateKey();
    EXPECT_TRUE(key.has_value()) << key.error().Message();
    if (!key) return;
    publicKey_ = crypto::Base64Encode(key->publicKey, crypto::Base64::RawURL);
    machine::state::Config c;
    c.url = kService;
    c.orgId = kOrgId;
    c.machineId = kMachineId;
    c.name = "lab";
    c.mode = "attended";
    EXPECT_TRUE(home->SaveConfig(c).has_value());
    EXPECT_TRUE(home->SaveToken("hvm_token").has_value());
  }

  const std::string& PublicKey() const { return publicKey_; }

  // The desktop signature of `t` from havelo-machine browser-pair-sign; the
  // message of every refusal is kept.
  Result<std::string> Sign(const np::Transcript& t) const {
    auto [ctx, cancel] = rt::WithTimeout(rt::Background(), 30s);
    auto out = agent_->BrowserPairSign(ctx, np::Canonical(t));
    cancel();
    if (!out) {
      const auto* cli = As<agentd::machine::CLIError>(out.error());
      std::lock_guard lock(refusals_->mu);
      refusals_->messages.push_back(cli != nullptr ? cli->message : out.error().Message());
      return out.error();
    }
    auto it = out->find("desktopSignature");
    if (it == out->end()) return Errorf("browser-pair-sign gave no desktopSignature");
    return it->second;
  }

  std::vector<std::string> Refusals() const {
    std::lock_guard lock(refusals_->mu);
    return refusals_->messages;
  }

  // This computer as the desktop application shows it, signing with the
  // real program. The double may sign after the test let go of this
  // object: it keeps a copy.
  DesktopSide Side() const {
    DesktopSide side;
    side.serverOrigin = kService;
    side.orgId = kOrgId;
    side.machineId = kMachineId;
    side.publicKey = publicKey_;
    side.sign = [self = *this](const np::Transcript& t) { return self.Sign(t); };
    return side;
  }

 private:
  struct Refused {
    std::mutex mu;
    std::vector<std::string> messages;
  };
  std::shared_ptr<agentd::machine::Agent> agent_;
  std::string publicKey_;
  std::shared_ptr<Refused> refusals_ = std::make_shared<Refused>();
};

TEST(HaveloNative, PairsWithTheMachineAgentsDesktopSignature) {
  Desktop s;
  EnrolledComputer computer(s.tmp.Join("machine"));
  s.app->SetDesktop(computer.Side());
  auto d = ExtensionDriver::Start(s.app->Program());
  ASSERT_TRUE(d.has_value()) << d.error().Message();

  ASSERT_TRUE(d->Send(d->Prepare()).has_value());
  auto state = Decode<np::PairingState>(d->Receive());
  ASSERT_TRUE(state.active) << ::testing::PrintToString(computer.Refusals());
  EXPECT_EQ(state.transcript.desktopPublicKey, computer.PublicKey());
  EXPECT_EQ(state.transcript.serverOrigin, EnrolledComputer::kService);

  ASSERT_TRUE(d->Send(d->Plain("hello")).has_value());
  EXPECT_EQ(Decode<np::Challenge>(d->Receive()).desktopSignature, state.desktopSignature);
  ASSERT_TRUE(d->Send(d->Pair(state)).has_value());
  EXPECT_EQ(Decode<np::Permit>(d->Receive()).kind, "enrollment_permit");
  ASSERT_TRUE(d->Send(d->Plain("connected")).has_value());
  EXPECT_TRUE(Decode<np::Connection>(d->Receive()).connected);

  d->CloseInput();
  auto end = d->Wait();
  ASSERT_TRUE(end.has_value()) << end.error().Message();
  EXPECT_TRUE(end->state.Success()) << end->state.String() << ": " << end->stdErr;
  EXPECT_EQ(end->stdErr, "");
  EXPECT_EQ(s.app->Received(), (std::vector<std::string>{"prepare", "enroll", "connected"}));
  EXPECT_TRUE(computer.Refusals().empty()) << ::testing::PrintToString(computer.Refusals());
}

// The prepare is never answered: either the host finds the desktop
// signature false, or the machine agent would not sign and the desktop
// application has no state to give.
TEST(HaveloNative, RefusesWhatTheMachineAgentDidNotSign) {
  struct Case {
    std::string name;
    std::function<DesktopSide(const EnrolledComputer&)> side;
    std::vector<std::string> refusals;  // of havelo-machine
  };
  const Case cases[] = {
      {"the transcript names another key than the signer's",
       [](const EnrolledComputer& c) {
         DesktopSide side = c.Side();
         side.publicKey = testing::PublicKeyOf(testing::kDesktopSeed);
         // The agent signs only transcripts naming its own key: it signs
         // that copy, and the host sees another key's signature.
         side.sign = [c](np::Transcript t) {
           t.desktopPublicKey = c.PublicKey();
           return c.Sign(t);
         };
         return side;
       },
       {}},
      {"an organization the computer is not enrolled in",
       [](const EnrolledComputer& c) {
         DesktopSide side = c.Side();
         side.orgId = "7ba7b812-9dad-11d1-80b4-00c04fd430c8";
         return side;
       },
       {"browser_pair_refused"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Desktop s;
    EnrolledComputer computer(s.tmp.Join("machine"));
    s.app->SetDesktop(c.side(computer));
    auto d = ExtensionDriver::Start(s.app->Program());
    ASSERT_TRUE(d.has_value());
    ASSERT_TRUE(d->Send(d->Prepare()).has_value());
    EXPECT_TRUE(Unanswered(d->Receive()));
    auto end = d->Wait();
    ASSERT_TRUE(end.has_value()) << end.error().Message();
    EXPECT_EQ(end->state.ExitCode(), 1);
    EXPECT_EQ(end->stdErr, kRefusal);
    EXPECT_EQ(s.app->Received(), std::vector<std::string>{"prepare"});
    EXPECT_EQ(computer.Refusals(), c.refusals);
  }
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
      // Issued 20 s ahead, so more than 120 s are left unless the host
      // takes 20 s to get there (the edge itself is a unit test on a fake
      // clock).
      {"enrolment with more than 120 s left",
       origin,
       withScript([](PairingScript& s) { s.issueOffset = 20s; }),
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
