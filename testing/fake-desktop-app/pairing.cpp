/*
 * Answers browser pairing requests on a local socket as the desktop application would, and bends
 * its behaviour to a test's script. An accept task gives each connection its own task, which reads
 * one frame, picks a handler by the frame's kind and writes at most one frame back. Prepare signs
 * a transcript and keeps it as the current state, enroll accepts only a proof of that state, and
 * stop clears it. The state is mirrored to a file in the same folder. One mutex guards the script,
 * the state and the record of what arrived, so tests can change and read them while exchanges run.
 */
#include "testing/fake-desktop-app/pairing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "apps/desktop/agent/internal/nativepair/host.h"
#include "base/crypto/crypto.h"
#include "base/fs/fs.h"
#include "base/json/json.h"
#include "base/net/net.h"
#include "base/rt/context.h"
#include "base/rt/sync.h"
#include "base/rt/task_group.h"
#include "config/settings.h"
#include "wire/pairing/transcript.h"

namespace hv::testing {

namespace np = agentd::nativepair;
using namespace std::chrono_literals;

namespace {

const char* const kMachineId = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
const char* const kUserId = "9c858901-8a57-4791-81fe-4c455b099bc9";
const char* const kOrgId = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
// How long one exchange may take before the double gives up on it.
constexpr auto kExchangeLimit = 20s;

// URL-safe Base64 without padding: 32 bytes become 43 characters.
std::string B64(std::string_view bytes) { return crypto::Base64Encode(bytes, crypto::Base64::RawURL); }

// Wall-clock time, because transcripts carry times that another process compares with its own
// clock; the exchange deadline uses the steady clock instead.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Writes `data` to `path` through a temporary and a rename, so that a
// reader never sees half a file. No sync: the file lives as long as a test.
Status WriteReplacing(const std::string& path, std::string_view data, uint32_t mode) {
  std::string tmp = path + ".tmp";
  (void)::unlink(tmp.c_str());
  // O_EXCL insists on a new file, which is why a leftover temporary is unlinked first.
  fs::Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return fs::PathErr("open", tmp, errno);
  // The mode given to open is reduced by the umask, while fchmod sets it exactly, so a script can
  // ask for 0644 and get it even under umask 077.
  if (::fchmod(fd.Get(), mode) != 0) return fs::PathErr("chmod", tmp, errno);
  HV_TRY(fs::WriteAll(fd.Get(), data, tmp));
  // Closed and checked before the rename, so a failed write never replaces the old file.
  HV_TRY(fd.Close(tmp));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fs::PathErr("rename", tmp, errno);
  return Ok();
}

// Tries a hard link first, which copies nothing. That fails across file systems or when the target
// exists; the copy then overwrites the target and makes it executable for its owner.
Status PlaceProgram(const std::string& from, const std::string& to) {
  if (::link(from.c_str(), to.c_str()) == 0) return Ok();
  std::error_code ec;
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
  if (!ec) std::filesystem::permissions(to, std::filesystem::perms::owner_all, ec);
  if (ec) return Errorf("copy %s: %s", from, ec.message());
  return Ok();
}

}  // namespace

// The result for the seed is used unchecked, so the seed must be a valid Ed25519 seed of 32 bytes.
std::string PublicKeyOf(std::string_view seed) { return B64(crypto::Ed25519FromSeed(seed)->publicKey); }

// Signs the canonical form of the transcript together with the role, so the checker must use the
// same role.
std::string SignTranscript(std::string_view role, std::string_view seed, const np::Transcript& t) {
  auto key = crypto::Ed25519LoadPrivateKey(crypto::Ed25519FromSeed(seed)->privateKey);
  return B64(crypto::Ed25519Sign(*key, wire::pairing::SignedMessage(role, np::Canonical(t))));
}

DesktopSide TestDesktop() {
  DesktopSide side;
  side.serverOrigin = settings::kDefaultServiceURL;
  side.orgId = kOrgId;
  side.machineId = kMachineId;
  // The public key and the signer below come from the same seed; change one without the other and
  // the signatures no longer verify.
  side.publicKey = PublicKeyOf(kDesktopSeed);
  side.sign = [](const np::Transcript& t) -> Result<std::string> {
    return SignTranscript(np::kRoleDesktop, kDesktopSeed, t);
  };
  return side;
}

struct FakePairingApp::Impl {
  std::string dir;
  std::string program;
  net::Listener listener;
  rt::ContextPtr ctx;
  rt::CancelFunc cancel;
  rt::TaskGroup tasks;

  // Guards the members from script to frames. The ones above are set in Start before the accept
  // task exists, and released does its own locking.
  mutable std::mutex mu;
  PairingScript script;
  DesktopSide desktop = TestDesktop();
  np::PairingState state;
  size_t connections = 0;
  std::vector<std::string> received;
  std::vector<std::string> frames;
  rt::Event released;

  std::string StatePath() const { return dir + "/" + std::string(np::kStateName); }

  // Writes `state` under the script; the caller holds mu.
  Status WriteState() {
    std::string body =
        state.active ? np::Marshal(state) : R"({"active":false,"transcript":null,"desktopSignature":""})";
    // Pads with spaces, which JSON allows after a value: a body of 300 bytes with padTo 1000 gets
    // 700 spaces. A smaller padTo changes nothing.
    if (script.padTo > body.size()) body.append(script.padTo - body.size(), ' ');
    if (!script.symlink) return WriteReplacing(StatePath(), body, script.fileMode);
    // For a script that wants a symbolic link, the real file goes to a private subfolder and only
    // a link to it stands at the usual path.
    std::string hidden = dir + "/private";
    HV_TRY(fs::MkdirPrivate(hidden));
    HV_TRY(WriteReplacing(hidden + "/" + std::string(np::kStateName), body, script.fileMode));
    std::string link = StatePath() + ".link";
    (void)::unlink(link.c_str());
    // The target is relative to the link's own folder, and its file name must stay equal to
    // kStateName, under which the file was just written.
    if (::symlink("private/browser-pairing.json", link.c_str()) != 0)
      return fs::PathErr("symlink", link, errno);
    // symlink fails if the name exists, so the link is made under another name and renamed over
    // the old file or link.
    if (::rename(link.c_str(), StatePath().c_str()) != 0) return fs::PathErr("rename", link, errno);
    return Ok();
  }

  void AcceptLoop() {
    for (;;) {
      auto conn = net::Accept(listener, ctx);
      // Also the normal way out: cancelling ctx makes Accept fail.
      if (!conn) return;
      {
        std::lock_guard lock(mu);
        // Counted before anything is read, so a peer that connects and sends nothing is counted
        // too.
        connections++;
      }
      auto shared = std::make_shared<net::Conn>(std::move(*conn));
      (void)tasks.Spawn("pairing-conn", [this, shared] { Answer(*shared); });
    }
  }

  // An empty answer stands for refusal: the connection ends without a reply. Malformed frames and
  // unknown kinds end that way as well.
  void Answer(net::Conn& conn) {
    auto deadline = std::chrono::steady_clock::now() + kExchangeLimit;
    auto frame = np::ReadConnFrame(conn, deadline);
    if (!frame) return;
    auto parsed = json::Parse(*frame);
    if (!parsed) return;
    const json::Value* kind = parsed->Find("kind");
    // An enrollment proof is recognised by having no kind.
    std::string what = kind != nullptr ? std::string(kind->Text()) : "enroll";
    PairingScript s;
    {
      std::lock_guard lock(mu);
      received.push_back(what);
      frames.push_back(*frame);
      // This copy decides silent and holdAnswers for the whole exchange, even if SetScript is
      // called meanwhile.
      s = script;
    }
    if (s.silent) {
      // Keeps the connection open without a reply until the double shuts down, so the peer meets a
      // timeout and not a hang-up.
      ctx->WaitUntil(rt::SteadyTime::max());
      return;
    }
    std::string answer;
    if (what == "prepare") {
      answer = OnPrepare(*frame);
    } else if (what == "connected") {
      answer = OnConnected(*frame);
    } else if (what == "stop") {
      answer = OnStop(*frame);
    } else if (what == "enroll") {
      answer = OnEnroll(*frame);
    }
    // The handler has already run here, so a held answer's state change is visible before the
    // answer goes out. The time held counts against the deadline set at the start.
    if (answer.empty() || (s.holdAnswers && !released.Wait(ctx))) return;
    (void)np::WriteConnFrame(conn, answer, deadline);
  }

  std::string OnPrepare(std::string_view frame) {
    np::PrepareMessage msg;
    if (!np::Strict(frame, msg)) return "";
    np::Transcript t;
    DesktopSide side;
    {
      std::lock_guard lock(mu);
      side = desktop;
      // With a clock of 1000000, an issueOffset of -5000 and a life of 60000, the transcript is
      // issued at 995000 and expires at 1055000.
      t.issuedAt = NowMs() + script.issueOffset.count();
      t.expiresAt = t.issuedAt + script.life.count();
    }
    t.version = 1;
    t.extensionId = settings::kBrowserExtensionID;
    t.serverOrigin = side.serverOrigin;
    t.userId = kUserId;
    t.orgId = side.orgId;
    t.desktopMachineId = side.machineId;
    t.desktopPublicKey = side.publicKey;
    t.profileId = msg.profileId;
    t.profilePublicKey = msg.profilePublicKey;
    t.permitId = crypto::NewUUID();
    t.desktopNonce = B64(crypto::RandomBytes(32));
    t.profileNonce = msg.profileNonce;
    t.requestedActions = {"browser_snapshot", "browser_click", "browser_type"};
    // Outside the lock: the signer may be another program.
    auto signature = side.sign(t);
    if (!signature) return "";
    std::lock_guard lock(mu);
    // Replaces any earlier pairing, so a proof for a previous transcript is refused from now on.
    state.active = true;
    state.desktopSignature = std::move(*signature);
    state.transcript = std::move(t);
    // The file is written before the answer is sent, so a peer that has the answer finds the
    // matching state on disk.
    if (!WriteState()) return "";
    return np::Marshal(state);
  }

  std::string OnConnected(std::string_view frame) {
    np::ProfileMessage msg;
    if (!np::Strict(frame, msg)) return "";
    std::lock_guard lock(mu);
    np::Connection c;
    // Follows the script alone and does not look at the pairing state; the machine id is the fixed
    // one, even after SetDesktop.
    c.connected = !script.notConnected;
    c.machineId = kMachineId;
    c.consent.origins = std::vector<std::string>{settings::kDefaultServiceURL};
    c.consent.generation = 1;
    return np::Marshal(c);
  }

  std::string OnStop(std::string_view frame) {
    np::ProfileMessage msg;
    if (!np::Strict(frame, msg)) return "";
    std::lock_guard lock(mu);
    // With stopKeepsState the peer is told it stopped while the state and its file stay as they
    // were.
    if (!script.stopKeepsState) {
      state = np::PairingState{};
      if (!WriteState()) return "";
    }
    return np::Marshal(np::StopAnswer{});
  }

  std::string OnEnroll(std::string_view frame) {
    np::Proof proof;
    if (!np::Strict(frame, proof)) return "";
    np::Permit permit;
    bool late;
    {
      std::lock_guard lock(mu);
      // The proof must carry the current transcript, the very desktop signature issued with it,
      // and a profile signature that verifies. Transcripts are compared in canonical form.
      if (!state.active || np::Canonical(proof.transcript) != np::Canonical(state.transcript) ||
          proof.desktopSignature != state.desktopSignature ||
          !np::Verify(np::kRoleProfile, proof.profileSignature, proof.transcript)) {
        return "";
      }
      // Copied out so that the wait below happens without mu, which would otherwise block every
      // other exchange and the test's own calls.
      late = script.permitAfterExpiry;
    }
    permit.kind = "enrollment_permit";
    permit.version = 1;
    permit.transcript = proof.transcript;
    permit.enrollSecret = settings::kEnrollSecretPrefix + B64(crypto::RandomBytes(32));
    if (late) {
      // Waits until just past the expiry: a transcript with 3000 ms left gives a wait of 3100 ms.
      // If the double shuts down first, no permit is sent.
      auto wait = std::chrono::milliseconds(proof.transcript.expiresAt - NowMs()) + 100ms;
      if (ctx->WaitFor(wait)) return "";
    }
    return np::Marshal(permit);
  }
};

FakePairingApp::FakePairingApp(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Cancelling wakes the accept loop and the waiting exchanges. Join must come next, as the tasks
// use the Impl and its listener, and both have to outlive them.
FakePairingApp::~FakePairingApp() {
  impl_->cancel();
  impl_->tasks.Join();
  impl_->listener.Close();
}

// The state file is written before the socket exists, so whoever can connect also finds the file.
// Without a native program, Program() returns an empty string.
Result<std::unique_ptr<FakePairingApp>> FakePairingApp::Start(const std::string& dir,
                                                              const std::string& nativeProgram) {
  auto impl = std::make_unique<Impl>();
  impl->dir = dir;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Errorf("mkdir %s: %s", dir, ec.message());
  if (!nativeProgram.empty()) {
    impl->program = dir + "/havelo-native";
    HV_TRY(PlaceProgram(nativeProgram, impl->program));
  }
  {
    std::lock_guard lock(impl->mu);
    HV_TRY(impl->WriteState());
  }
  impl->listener = HV_TRY(net::Listen(dir + "/" + std::string(np::kSocketName), 0600));
  // Must be set before the accept task starts, since the task reads ctx at once.
  std::tie(impl->ctx, impl->cancel) = rt::WithCancel(rt::Background());
  // The Impl stays at the same heap address when its owner moves into the returned object, so the
  // task's pointer remains valid.
  Impl* raw = impl.get();
  HV_TRY(impl->tasks.Spawn("pairing-accept", [raw] { raw->AcceptLoop(); }));
  return std::unique_ptr<FakePairingApp>(new FakePairingApp(std::move(impl)));
}

const std::string& FakePairingApp::Dir() const { return impl_->dir; }
std::string FakePairingApp::Program() const { return impl_->program; }

// Leaves the state file as it is; a new mode, padding or link shows after the next state change or
// a call of Rewrite.
void FakePairingApp::SetScript(const PairingScript& script) {
  std::lock_guard lock(impl_->mu);
  impl_->script = script;
}

// Applies to later prepares; a pairing already made keeps its transcript and signature.
void FakePairingApp::SetDesktop(DesktopSide side) {
  std::lock_guard lock(impl_->mu);
  impl_->desktop = std::move(side);
}

// Nothing here resets the event, so after this call holdAnswers no longer delays an answer.
void FakePairingApp::ReleaseAnswers() { impl_->released.Set(); }

Status FakePairingApp::Rewrite() {
  std::lock_guard lock(impl_->mu);
  return impl_->WriteState();
}

// Removes just the file. The pairing stays in memory, so enroll still accepts its proof and
// Rewrite brings the file back.
Status FakePairingApp::RemoveState() { return fs::Remove(impl_->StatePath()); }

np::PairingState FakePairingApp::State() const {
  std::lock_guard lock(impl_->mu);
  return impl_->state;
}

// Can exceed the size of Received(), which grows only once a frame has been read and parsed.
size_t FakePairingApp::Connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections;
}

std::vector<std::string> FakePairingApp::Received() const {
  std::lock_guard lock(impl_->mu);
  return impl_->received;
}

// The raw frames; each has the same index as its kind in Received(), since both are added under
// one lock.
std::vector<std::string> FakePairingApp::Frames() const {
  std::lock_guard lock(impl_->mu);
  return impl_->frames;
}

}  // namespace hv::testing
