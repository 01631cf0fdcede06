// The desktop application's side of browser pairing, for tests: it serves
// desktop-pairing.sock beside a copy of havelo-native and keeps
// browser-pairing.json there. On prepare it builds a valid transcript for
// the profile, has the "desktop" role signed (with a test seed unless a
// test names another signer), writes the active state and answers it;
// stop writes the inactive state; connected answers a connection; an
// enrolment whose proof matches the state answers a permit. A script makes
// it misbehave on request.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "apps/desktop/agent/internal/nativepair/nativepair.h"
#include "base/error/error.h"

namespace hv::testing {

// The seeds of the two test keys: the desktop application's and the
// browser profile's.
inline constexpr std::string_view kDesktopSeed = "desktop test seed, 32 bytes long";
inline constexpr std::string_view kProfileSeed = "profile test seed, 32 bytes long";
static_assert(kDesktopSeed.size() == 32 && kProfileSeed.size() == 32);

// The base64url public key of a 32-byte seed.
std::string PublicKeyOf(std::string_view seed);
// The base64url signature of `role` over the transcript by the key of
// `seed`, as both signers of a transcript make it.
std::string SignTranscript(std::string_view role, std::string_view seed,
                           const agentd::nativepair::Transcript& t);

// The computer a transcript names and who signs its "desktop" role.
struct DesktopSide {
  std::string serverOrigin;
  std::string orgId;
  std::string machineId;
  std::string publicKey;  // base64url
  // The base64url signature of the "desktop" role over a transcript; an
  // error leaves the prepare unanswered.
  std::function<Result<std::string>(const agentd::nativepair::Transcript&)> sign;
};
// The built-in computer: the default service, fixed ids, the desktop test
// seed's key signing in-process.
DesktopSide TestDesktop();

struct PairingScript {
  // Every connection is left unanswered while the double runs.
  bool silent = false;
  // A stop is answered {"stopped":true} but the state stays active.
  bool stopKeepsState = false;
  // A permit is held until its transcript has expired.
  bool permitAfterExpiry = false;
  // Connected is answered {"connected":false,...}.
  bool notConnected = false;
  // Every answer is held, once its work is done (a stop has already
  // written the inactive state), until ReleaseAnswers().
  bool holdAnswers = false;
  // A transcript is issued this long after now and lives this long.
  std::chrono::milliseconds issueOffset{0};
  std::chrono::milliseconds life{120000};
  // The state file: its mode, whether browser-pairing.json is a symbolic
  // link to a private file elsewhere, and a size to pad it to with
  // trailing blanks (0: as written).
  uint32_t fileMode = 0600;
  bool symlink = false;
  size_t padTo = 0;
};

class FakePairingApp {
 public:
  // Serves in `dir` (made when missing). With `nativeProgram` given, a
  // copy of it (a hard link where the file system allows) is placed there
  // as havelo-native. The inactive state is written before it serves.
  static Result<std::unique_ptr<FakePairingApp>> Start(const std::string& dir,
                                                       const std::string& nativeProgram = "");
  // Stops serving and ends every connection still open.
  ~FakePairingApp();
  FakePairingApp(const FakePairingApp&) = delete;
  FakePairingApp& operator=(const FakePairingApp&) = delete;

  const std::string& Dir() const;
  // The copy of havelo-native.
  std::string Program() const;

  // Applies to every later answer and write of the state file.
  void SetScript(const PairingScript& script);
  // Applies to every later prepare (TestDesktop() until set).
  void SetDesktop(DesktopSide side);
  // Lets every answer held under `holdAnswers` go, now and later.
  void ReleaseAnswers();
  // Writes the current state again under the current script.
  Status Rewrite();
  // Removes browser-pairing.json.
  Status RemoveState();
  // The state last written.
  agentd::nativepair::PairingState State() const;

  // How many connections were accepted, and what each asked, in order
  // ("prepare", "connected", "stop", "enroll").
  size_t Connections() const;
  std::vector<std::string> Received() const;
  // The bodies of the frames received, in order.
  std::vector<std::string> Frames() const;

  struct Impl;

 private:
  explicit FakePairingApp(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace hv::testing
