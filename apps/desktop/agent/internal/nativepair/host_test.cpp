// The program's backend, state file and watcher, against the pairing
// double and files made on the spot.
#include "apps/desktop/agent/internal/nativepair/host.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <functional>
#include <fstream>
#include <thread>

#include "base/crypto/crypto.h"
#include "base/fs/fs.h"
#include "config/settings.h"
#include "testing/fake-desktop-app/pairing.h"
#include "testing/support/temp_dir.h"

namespace hv::agentd::nativepair {
namespace {

using namespace std::chrono_literals;

// The signature is no real one and most transcript fields keep their defaults: reading the state
// file tests the form of the record, while Handle judges validity and signatures.
std::string ActiveStateText() {
  PairingState st;
  st.active = true;
  st.transcript.version = 1;
  st.transcript.profileId = "a8098c1a-f86e-41da-b1aa-0a2b3c4d5e6f";
  st.transcript.requestedActions = {"browser_snapshot"};
  st.desktopSignature = "sig";
  return Marshal(st);
}

void WriteFile(const std::string& path, const std::string& data, mode_t mode) {
  std::ofstream(path) << data;
  // The mode is set after the write because the one a new file gets depends on the process's
  // umask. ASSERT_EQ needs a function returning void, and its failure leaves this helper without
  // stopping the caller.
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

TEST(ReadState, Table) {
  const std::string inactiveNull = R"({"active":false,"transcript":null,"desktopSignature":""})";
  enum Want { Inactive, Active, Refused, Missing };
  struct Case {
    std::string name;
    std::function<void(const std::string& dir)> make;
    Want want;
  };
  auto file = [](std::string data, mode_t mode = 0600) {
    // The maker copies its text and mode, since it runs long after the parameters of `file` are
    // gone.
    return [=](const std::string& dir) { WriteFile(dir + "/browser-pairing.json", data, mode); };
  };
  auto padded = [&](size_t n) {
    std::string s = ActiveStateText();
    // White space after the value is allowed, so the padded text differs from the plain one in
    // size alone. `n` must be at least the text's own length, or the subtraction would wrap around
    // to a huge count.
    s.append(n - s.size(), ' ');
    return s;
  };
  // The cases sit close to each rule's edge: 16384 bytes pass and 16385 do not, and a single extra
  // permission bit, group read in 0640 or other write in 0602, is enough for a refusal.
  const Case cases[] = {
      {"inactive, null transcript", file(inactiveNull), Inactive},
      {"inactive, empty transcript", file(R"({"active":false,"transcript":{},"desktopSignature":""})"),
       Inactive},
      {"inactive, written in full", file(Marshal(PairingState{})), Inactive},
      {"active", file(ActiveStateText()), Active},
      {"16384 bytes", file(padded(kMaxFrame)), Active},
      {"16385 bytes", file(padded(kMaxFrame + 1)), Refused},
      {"inactive with a signature", file(R"({"active":false,"transcript":null,"desktopSignature":"x"})"),
       Refused},
      {"inactive with a transcript key",
       file(R"({"active":false,"transcript":{"version":1},"desktopSignature":""})"), Refused},
      {"a key missing", file(R"({"active":false,"transcript":null})"), Refused},
      {"a key too many", file(R"({"active":false,"transcript":null,"desktopSignature":"","x":1})"), Refused},
      {"empty", file(""), Refused},
      {"readable by the group", file(inactiveNull, 0640), Refused},
      {"writable by others", file(inactiveNull, 0602), Refused},
      {"a symbolic link to a private file",
       [&](const std::string& dir) {
         // The target is private and well formed and would pass under the right name, so the
         // refusal can come from nothing but the link.
         WriteFile(dir + "/elsewhere.json", inactiveNull, 0600);
         ASSERT_EQ(::symlink("elsewhere.json", (dir + "/browser-pairing.json").c_str()), 0);
       },
       Refused},
      {"a fifo",
       [](const std::string& dir) { ASSERT_EQ(::mkfifo((dir + "/browser-pairing.json").c_str(), 0600), 0); },
       Refused},
      {"a folder",
       [](const std::string& dir) { ASSERT_EQ(::mkdir((dir + "/browser-pairing.json").c_str(), 0700), 0); },
       Refused},
      {"missing", [](const std::string&) {}, Missing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new folder; the missing case depends on finding nothing left by the one
    // before.
    testsupport::TempDir dir;
    c.make(dir.Path());
    auto got = ReadState(dir.Path());
    switch (c.want) {
      case Inactive:
      case Active:
        ASSERT_TRUE(got.has_value()) << got.error().Message();
        EXPECT_EQ(got->active, c.want == Active);
        if (c.want == Inactive) {
          // The null, empty and fully written transcripts must all come back as the same default
          // state, so callers need not tell the forms apart.
          EXPECT_EQ(Marshal(*got), Marshal(PairingState{}));
        }
        break;
      case Refused:
        ASSERT_FALSE(got.has_value());
        EXPECT_TRUE(IsExactly(got.error(), ErrRefused)) << got.error().Message();
        break;
      case Missing:
        ASSERT_FALSE(got.has_value());
        // A missing file keeps its own error instead of ErrRefused, and this check would catch the
        // two being merged.
        EXPECT_TRUE(fs::IsNotExist(got.error())) << got.error().Message();
        break;
    }
  }
}

// ---- the backend against the double ----------------------------------------------

struct Desktop {
  // Declared before `app`, so it is built first and destroyed last, and the folder outlives the
  // double that runs in it.
  testsupport::TempDir tmp{"pairing"};
  std::unique_ptr<testing::FakePairingApp> app;

  Desktop() {
    auto started = testing::FakePairingApp::Start(tmp.Join("app"));
    // A constructor cannot use the ASSERT macros, so a failed start is recorded here and `app`
    // stays null. The message is evaluated on failure alone, when there is an error to read.
    EXPECT_TRUE(started.has_value()) << started.error().Message();
    if (started) app = std::move(*started);
  }

  // A prepared pairing and the profile's proof of it.
  Proof Prepared(DesktopBackend& backend) {
    // A new random nonce for each call keeps a second prepare in the same test distinct from the
    // first. The 32 bytes become 43 characters without padding.
    std::string nonce = crypto::Base64Encode(crypto::RandomBytes(32), crypto::Base64::RawURL);
    std::string key = testing::PublicKeyOf(testing::kProfileSeed);
    auto st = backend.Prepare("a8098c1a-f86e-41da-b1aa-0a2b3c4d5e6f", key, nonce);
    EXPECT_TRUE(st.has_value()) << st.error().Message();
    // ASSERT cannot be used in a function that returns a value, so a failed prepare yields an
    // empty proof.
    if (!st) return {};
    // The transcript and the desktop's signature go back just as they came. The profile signs with
    // the seed whose public key was sent in the prepare, so the two fit together.
    return Proof{st->transcript, st->desktopSignature,
                 testing::SignTranscript(kRoleProfile, testing::kProfileSeed, st->transcript)};
  }
};

TEST(DesktopBackend, OperationsAgainstTheDesktop) {
  Desktop d;
  DesktopBackend backend(d.app->Dir());
  Proof proof = d.Prepared(backend);
  // Judged at its own issue time, the transcript is checked without depending on how long the test
  // has been running.
  EXPECT_TRUE(Valid(proof.transcript, settings::kBrowserExtensionID, proof.transcript.issuedAt));
  auto st = backend.State();
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->active);
  EXPECT_EQ(Canonical(st->transcript), Canonical(proof.transcript));

  auto permit = backend.Enroll(proof);
  ASSERT_TRUE(permit.has_value()) << permit.error().Message();
  EXPECT_EQ(permit->kind, "enrollment_permit");
  auto conn = backend.Connected(proof.transcript.profileId, proof.transcript.profilePublicKey);
  ASSERT_TRUE(conn.has_value());
  EXPECT_TRUE(conn->connected);
  EXPECT_TRUE(backend.Stop(proof.transcript.profileId, proof.transcript.profilePublicKey).has_value());
  EXPECT_FALSE(backend.State()->active);

  // A missing state file after a stop is as good as an inactive one.
  Proof again = d.Prepared(backend);
  testing::PairingScript removing;
  // With this set, a stop leaves the state as it is, so the file removed below is still missing
  // when Stop looks at it afterwards.
  removing.stopKeepsState = true;
  d.app->SetScript(removing);
  ASSERT_TRUE(d.app->RemoveState().has_value());
  EXPECT_TRUE(backend.Stop(again.transcript.profileId, again.transcript.profilePublicKey).has_value());

  // The State calls above leave no entry here, because the backend reads the state from the file
  // and not over the socket.
  EXPECT_EQ(d.app->Received(),
            (std::vector<std::string>{"prepare", "enroll", "connected", "stop", "prepare", "stop"}));

  // Every key always present, in this order; the enrolment is the proof
  // itself.
  const std::string who = R"("profileId":")" + proof.transcript.profileId + R"(","profilePublicKey":")" +
                          proof.transcript.profilePublicKey + "\"";
  auto frames = d.app->Frames();
  // The indexing below needs these elements, so a wrong count has to end the test here.
  ASSERT_EQ(frames.size(), 6u);
  EXPECT_EQ(frames[0],
            R"({"kind":"prepare",)" + who + R"(,"profileNonce":")" + proof.transcript.profileNonce + "\"}");
  EXPECT_EQ(frames[1], Marshal(proof));
  // Searching backwards from position 0 can match at the start alone, which makes this a test for
  // a prefix.
  EXPECT_EQ(frames[1].rfind(R"({"transcript":{"version":1,)", 0), 0u);
  EXPECT_EQ(frames[2], R"({"kind":"connected",)" + who + "}");
  EXPECT_EQ(frames[3], R"({"kind":"stop",)" + who + "}");
}

TEST(DesktopBackend, AnOperationNeverAnsweredEndsAtItsLimit) {
  // Limits far enough apart that an operation bound by the other one shows.
  Limits limits;
  limits.exchange = 3s;
  limits.stop = 200ms;
  const std::string id = "a8098c1a-f86e-41da-b1aa-0a2b3c4d5e6f";
  const std::string key = testing::PublicKeyOf(testing::kProfileSeed);
  struct Case {
    std::string name;
    std::function<Status(DesktopBackend&)> op;
    std::chrono::nanoseconds limit;
  } cases[] = {
      {"prepare",
       [&](DesktopBackend& b) -> Status {
         // The value is dropped and the error passed on, so that operations with different results
         // fit one Status signature.
         HV_TRY(b.Prepare(id, key, crypto::Base64Encode(std::string(32, 'n'), crypto::Base64::RawURL)));
         return Ok();
       },
       limits.exchange},
      {"connected",
       [&](DesktopBackend& b) -> Status {
         HV_TRY(b.Connected(id, key));
         return Ok();
       },
       limits.exchange},
      {"stop", [&](DesktopBackend& b) { return b.Stop(id, key); }, limits.stop},
  };
  Desktop d;
  DesktopBackend backend(d.app->Dir(), limits);
  testing::PairingScript silent;
  silent.silent = true;
  d.app->SetScript(silent);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = std::chrono::steady_clock::now();
    Status got = c.op(backend);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(got.has_value());
    // For stop the kind of error is left open; its failure and its timing are what this test
    // fixes.
    if (c.name != "stop") {
      EXPECT_TRUE(Is(got.error(), net::ErrTimeout)) << got.error().Message();
    }
    EXPECT_GE(took, c.limit);
    // Stop must take at least 200 ms and less than 3 s, so one bound by the exchange limit would
    // fail here. Prepare and connected must take at least 3 s, which a stop limit of 200 ms would
    // break, with slack up to 10 s.
    EXPECT_LT(took, c.limit == limits.stop ? limits.exchange : 10s);
  }
}

TEST(DesktopBackend, StopAndConnectedRefusals) {
  struct Case {
    std::string name;
    std::function<void(testing::PairingScript&)> edit;
    bool stop;  // else connected
  } cases[] = {
      {"stopped, but the state is still active", [](testing::PairingScript& s) { s.stopKeepsState = true; },
       true},
      {"stopped, but the state file is readable by the group",
       [](testing::PairingScript& s) { s.fileMode = 0640; }, true},
      {"stopped, but the state file is a symbolic link", [](testing::PairingScript& s) { s.symlink = true; },
       true},
      {"connected false", [](testing::PairingScript& s) { s.notConnected = true; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Desktop d;
    DesktopBackend backend(d.app->Dir());
    // The pairing is prepared before the script is set, so the fault touches just the operation
    // under test.
    Proof proof = d.Prepared(backend);
    testing::PairingScript script;
    c.edit(script);
    d.app->SetScript(script);
    const Transcript& t = proof.transcript;
    Status got = Ok();
    if (c.stop) {
      got = backend.Stop(t.profileId, t.profilePublicKey);
    } else if (auto conn = backend.Connected(t.profileId, t.profilePublicKey); !conn) {
      got = conn.error();
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(IsExactly(got.error(), ErrRefused)) << got.error().Message();
    // The request did reach the desktop, which shows that the refusal came from judging what
    // followed and not from a check made before sending.
    EXPECT_EQ(d.app->Received().back(), c.stop ? "stop" : "connected");
  }
}

TEST(DesktopBackend, AnEnrolmentAnsweredAfterExpiryEndsAtTheExpiry) {
  Desktop d;
  testing::PairingScript late;
  late.life = 800ms;
  late.permitAfterExpiry = true;
  // The script has to be in place before Prepared, since the lifetime of 800 ms goes into the
  // transcript issued there.
  d.app->SetScript(late);
  DesktopBackend backend(d.app->Dir());
  Proof proof = d.Prepared(backend);
  auto permit = backend.Enroll(proof);
  // The expiry is in Unix milliseconds, so it is compared with wall time and not with the steady
  // clock.
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  ASSERT_FALSE(permit.has_value());
  EXPECT_TRUE(Is(permit.error(), net::ErrTimeout)) << permit.error().Message();
  // Given up at the expiry, before the late answer came.
  EXPECT_GE(now, proof.transcript.expiresAt);
  EXPECT_EQ(d.app->Received(), (std::vector<std::string>{"prepare", "enroll"}));
}

TEST(DesktopBackend, AnEnrolmentOutsideItsWindowNeverConnects) {
  Desktop d;
  // This clock stands still unless advanced, so the time left is exactly `left` when Enroll works
  // it out.
  rt::FakeClock clock;
  DesktopBackend backend(d.app->Dir(), Limits{}, &clock);
  const int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now().time_since_epoch()).count();
  // The window is more than 0 and at most 120000 ms. The values -1 and 0 fall below it, 120001 is
  // one past its end, and 121000 is a whole second past.
  for (int64_t left : {-1, 0, 120001, 121000}) {
    Proof proof;
    proof.transcript.expiresAt = now + left;
    auto permit = backend.Enroll(proof);
    ASSERT_FALSE(permit.has_value()) << left;
    EXPECT_TRUE(IsExactly(permit.error(), ErrRefused)) << left;
  }
  // A count of zero proves that the window is checked before the socket is touched; the error
  // alone would not show it.
  EXPECT_EQ(d.app->Connections(), 0u);

  // At the edge of the window it does connect (and the double refuses a
  // proof it never issued by closing).
  Proof edge;
  edge.transcript.expiresAt = now + 120000;
  EXPECT_FALSE(backend.Enroll(edge).has_value());
  EXPECT_EQ(d.app->Connections(), 1u);
}

TEST(DialPairing, OnlyTheSocketItself) {
  testsupport::TempDir tmp;
  auto missing = DialPairing(tmp.Path(), 1s);
  ASSERT_FALSE(missing.has_value());
  // A socket that is not there gives the system's own error, unlike the link below, which breaks a
  // rule and is refused.
  EXPECT_TRUE(fs::IsNotExist(missing.error()));

  // A symbolic link to a live socket elsewhere is not followed.
  auto app = testing::FakePairingApp::Start(tmp.Join("real"));
  ASSERT_TRUE(app.has_value());
  ASSERT_EQ(::symlink("real/desktop-pairing.sock", tmp.Join("desktop-pairing.sock").c_str()), 0);
  auto linked = DialPairing(tmp.Path(), 1s);
  ASSERT_FALSE(linked.has_value());
  EXPECT_TRUE(IsExactly(linked.error(), ErrRefused));
  // The same socket answers when reached through its own folder, so the refusal above was about
  // the link and not about a dead socket.
  EXPECT_TRUE(DialPairing(tmp.Join("real"), 1s).has_value());
}

// ---- the watcher -------------------------------------------------------------------

// States read in turn; an empty optional is a failed read.
class ScriptedStates : public Backend {
 public:
  explicit ScriptedStates(std::deque<std::optional<bool>> states) : states_(std::move(states)) {}
  Result<Permit> Enroll(const Proof&) override { return ErrRefused; }
  Result<PairingState> State() override {
    // Counted before the result is chosen, so failed reads count too and the end callback sees the
    // number of the read that caused it.
    reads++;
    // Once the script runs out, the state reads as inactive. The "never active" case uses this for
    // its fifth read, while "active throughout" lists five states so that it does not get here.
    if (states_.empty()) return PairingState{};
    auto next = states_.front();
    states_.pop_front();
    if (!next) return fs::PathErr("lstat", "browser-pairing.json", ENOENT);
    PairingState st;
    st.active = *next;
    return st;
  }
  // The watcher's thread adds to this while the test's thread polls it, hence the atomic.
  std::atomic<int> reads{0};

 private:
  std::deque<std::optional<bool>> states_;
};

TEST(Watch, WhenTheConnectionEnds) {
  constexpr int kNever = 0;
  struct Case {
    std::string name;
    std::deque<std::optional<bool>> states;
    int endsAtRead;
  } cases[] = {
      {"missing at the first reading", {std::nullopt}, 1},
      {"never active", {false, false, false, false}, kNever},
      {"active, then inactive", {false, true, true, false}, 4},
      {"active, then unreadable", {true, std::nullopt}, 2},
      {"active throughout", {true, true, true, true, true}, kNever},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedStates backend(c.states);
    rt::FakeClock clock;
    auto [stop, cancel] = rt::WithCancel(rt::Background());
    std::atomic<int> endedAt{kNever};
    std::atomic<bool> done{false};
    // A lambda could not capture a structured binding by its plain name before C++20, so `stop` is
    // copied into a variable of its own.
    std::thread watcher([&, stop = stop] {
      Watch(stop, WatchOptions{&backend, &clock, 25ms}, [&] { endedAt = backend.reads.load(); });
      done = true;
    });
    for (int tick = 1; tick <= 5; tick++) {
      // The watcher is asleep again, or has ended.
      while (!done && clock.Sleepers() == 0) std::this_thread::yield();
      // A watcher that has ended reads no more, so going on would leave the wait at the end of
      // this turn spinning for good. The case that ends at read 4 leaves here on the fifth turn.
      if (done) break;
      // Nothing is read before a whole period has passed.
      clock.Advance(24ms);
      // In the first turn 24 ms have passed and no read is allowed; the next millisecond completes
      // the 25 ms period and brings read 1.
      EXPECT_EQ(backend.reads, tick - 1);
      clock.Advance(1ms);
      while (backend.reads < tick) std::this_thread::yield();
    }
    // In the cases that do not end by themselves the watcher is still asleep, and join would wait
    // forever without this.
    cancel();
    watcher.join();
    // Compared after the join, when the callback can no longer run. Reads are numbered from 1, so
    // 0 is free to mean that it was not called.
    EXPECT_EQ(endedAt, c.endsAtRead);
  }
}

}  // namespace
}  // namespace hv::agentd::nativepair
