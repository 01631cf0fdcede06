// The program side of the browser pairing host: the backend that reaches
// the desktop application through the pairing socket and the pairing state
// file in the program's own folder, the watcher that ends the connection
// when the pairing goes away, and the program's run.
//
// Both files are reached through a descriptor of the program folder and
// opened without following a symbolic link, so nothing leads out of it.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/desktop/agent/internal/nativepair/nativepair.h"
#include "base/net/net.h"
#include "base/rt/clock.h"
#include "base/rt/context.h"

namespace hv::agentd::nativepair {

// The desktop application's socket and state file, in the program folder.
inline constexpr std::string_view kSocketName = "desktop-pairing.sock";
inline constexpr std::string_view kStateName = "browser-pairing.json";

// The time limits of the host, one place for all of them. The program
// always runs with these values; tests shorten them.
struct Limits {
  // Connecting to the pairing socket.
  std::chrono::nanoseconds connect = std::chrono::seconds(2);
  // A prepare or connected exchange, counted from the connect.
  std::chrono::nanoseconds exchange = std::chrono::seconds(30);
  // A stop exchange, counted from the connect.
  std::chrono::nanoseconds stop = std::chrono::seconds(2);
  // An enrolment runs until the transcript's expiry, which must be more
  // than 0 and at most this far away when it starts.
  std::chrono::milliseconds enrollMax = std::chrono::seconds(120);
  // How often the watcher reads the pairing state.
  std::chrono::nanoseconds watchPeriod = std::chrono::milliseconds(25);
};

// What the host sends for prepare.
struct PrepareMessage {
  std::string kind = "prepare";
  std::string profileId;
  std::string profilePublicKey;
  std::string profileNonce;

  static constexpr auto JsonFields() {
    using M = PrepareMessage;
    return json::Fields(json::F("kind", &M::kind), json::F("profileId", &M::profileId),
                           json::F("profilePublicKey", &M::profilePublicKey),
                           json::F("profileNonce", &M::profileNonce));
  }
};

// What the host sends for connected and stop.
struct ProfileMessage {
  std::string kind;  // "connected" or "stop"
  std::string profileId;
  std::string profilePublicKey;

  static constexpr auto JsonFields() {
    using M = ProfileMessage;
    return json::Fields(json::F("kind", &M::kind), json::F("profileId", &M::profileId),
                           json::F("profilePublicKey", &M::profilePublicKey));
  }
};

// The inactive pairing state as the desktop application may write it: a
// null or empty transcript and an empty signature.
struct InactiveState {
  bool active = false;
  std::optional<std::map<std::string, json::Value>> transcript;
  std::string desktopSignature;

  static constexpr auto JsonFields() {
    using S = InactiveState;
    return json::Fields(json::F("active", &S::active), json::F("transcript", &S::transcript),
                           json::F("desktopSignature", &S::desktopSignature));
  }
};

// One frame over a pairing connection, every step bounded by `deadline`.
// The peer closing before a whole frame is net::ErrEOF or ErrShortRead.
Result<std::string> ReadConnFrame(net::Conn& conn, rt::SteadyTime deadline);
Status WriteConnFrame(net::Conn& conn, std::string_view body, rt::SteadyTime deadline);

// DialPairing connects to the pairing socket in `folder`, waiting at most
// `timeout`. The socket is opened as a path descriptor without following a
// symbolic link and must be a socket; the connection goes through that
// descriptor, so the folder's path may be of any length.
Result<net::Conn> DialPairing(const std::string& folder, std::chrono::nanoseconds timeout);

// DecodeState reads the state file's bytes: the inactive form first (the
// empty, inactive state), else strictly a PairingState; ErrRefused when
// neither fits.
Result<PairingState> DecodeState(std::string_view bytes);

// ReadState reads the pairing state file of `folder`. It must be a regular
// file (a symbolic link is not followed) of at most kMaxFrame bytes that
// passes privatefile::Check; exactly its size is read. A file that cannot
// be examined or opened gives that error (a missing one included, which
// fs::IsNotExist tells); a file that breaks a rule is ErrRefused.
Result<PairingState> ReadState(const std::string& folder);

// The backend of the program: one socket connection per operation, each
// writing one frame and reading one frame, with the Limits above.
class DesktopBackend final : public Backend, public Preparer, public Stopper, public ConnectionReporter {
 public:
  // `clock` (the real one when null) gives the wall time an enrolment's
  // time left is counted from; socket deadlines use real monotonic time.
  explicit DesktopBackend(std::string folder, Limits limits = {}, const rt::Clock* clock = nullptr);

  Result<Permit> Enroll(const Proof& proof) override;
  Result<PairingState> State() override;
  Result<PairingState> Prepare(std::string_view profileId, std::string_view profilePublicKey,
                               std::string_view profileNonce) override;
  Status Stop(std::string_view profileId, std::string_view profilePublicKey) override;
  Result<Connection> Connected(std::string_view profileId, std::string_view profilePublicKey) override;

 private:
  // Connects, writes `body` as a frame and reads the answer's frame. The
  // exchange must end by the connect time plus `fromConnect`, and by
  // `latest` when that comes first.
  Result<std::string> Exchange(std::string_view body, std::chrono::nanoseconds fromConnect,
                               rt::SteadyTime latest);

  std::string folder_;
  Limits limits_;
  const rt::Clock* clock_;
};

struct WatchOptions {
  Backend* backend = nullptr;
  const rt::Clock* clock = nullptr;  // the real one when null
  std::chrono::nanoseconds period = Limits{}.watchPeriod;
};

// Watch reads the pairing state every period, the first time one period
// after it starts, until `stop` ends. When a read fails (a missing file
// included), or the state was active at an earlier reading and is
// inactive now, it calls `end` once and returns.
void Watch(const rt::ContextPtr& stop, const WatchOptions& opts, const std::function<void()>& end);

// The folder of the running program's executable, from /proc/self/exe.
Result<std::string> ProgramFolder();

// Run is the program: `args` are the arguments after the program name.
// "--version" alone prints the version. Otherwise 1 to 3 arguments, the
// first the caller's origin; the connection runs on standard input and
// output with the state watcher beside it. Ok only when the browser ended
// the input at a frame boundary.
Status Run(const std::vector<std::string>& args);

}  // namespace hv::agentd::nativepair
