// The backend of the program: one short exchange with the desktop
// application's pairing socket per operation.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "apps/desktop/agent/internal/nativepair/host.h"
#include "base/fs/fs.h"

namespace hv::agentd::nativepair {
namespace {

using Steady = std::chrono::steady_clock;

// Frames over a pairing connection, every step bounded by one deadline.
class ConnReader final : public Reader {
 public:
  ConnReader(net::Conn& conn, rt::SteadyTime deadline) : conn_(conn), deadline_(deadline) {}
  // A peer that closes the connection is reported as a read of zero bytes, the end-of-input form
  // of this interface, while a passed deadline or any other failure stays an error. It may return
  // fewer than n bytes.
  Result<size_t> Read(char* buf, size_t n) override {
    auto got = conn_.Read(rt::Background(), n, deadline_);
    if (!got) {
      if (IsExactly(got.error(), net::ErrEOF)) return size_t{0};
      return got.error();
    }
    std::memcpy(buf, got->data(), got->size());
    return got->size();
  }

 private:
  net::Conn& conn_;
  rt::SteadyTime deadline_;
};

// WriteAll either sends the whole buffer or fails, so a successful Write reports n and never a
// partial count.
class ConnWriter final : public Writer {
 public:
  ConnWriter(net::Conn& conn, rt::SteadyTime deadline) : conn_(conn), deadline_(deadline) {}
  Result<size_t> Write(const char* buf, size_t n) override {
    HV_TRY(conn_.WriteAll(std::string_view(buf, n), deadline_));
    return n;
  }

 private:
  net::Conn& conn_;
  rt::SteadyTime deadline_;
};

}  // namespace

Result<std::string> ReadConnFrame(net::Conn& conn, rt::SteadyTime deadline) {
  ConnReader in(conn, deadline);
  return ReadFrame(in);
}

Status WriteConnFrame(net::Conn& conn, std::string_view body, rt::SteadyTime deadline) {
  ConnWriter out(conn, deadline);
  return WriteFrameBytes(out, body);
}

namespace {

int64_t UnixMs(const rt::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now().time_since_epoch()).count();
}

}  // namespace

// Opens the folder first and looks the socket up relative to that descriptor, so both steps
// concern the same directory even if its path is renamed in between. The timeout covers only the
// connect at the end.
Result<net::Conn> DialPairing(const std::string& folder, std::chrono::nanoseconds timeout) {
  const std::string name(kSocketName);
  fs::Fd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fs::PathErr("open", folder, errno);
  fs::Fd sock(::openat(dir.Get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!sock) return fs::PathErr("open", folder + "/" + name, errno);
  struct stat st {};
  if (::fstat(sock.Get(), &st) != 0) return fs::PathErr("stat", folder + "/" + name, errno);
  // With O_NOFOLLOW a symbolic link opens as itself and is refused here.
  if (!S_ISSOCK(st.st_mode)) return ErrRefused;
  // Connecting through the descriptor reaches the very file checked above, even if the name in the
  // folder has since been replaced. It also keeps the address short, as a Unix socket path has a
  // small fixed limit. `sock` must stay open until Connect returns.
  return net::Connect("/proc/self/fd/" + std::to_string(sock.Get()), timeout);
}

// A null clock selects the real one. The pointer is kept and not owned, so a clock passed in must
// outlive the backend.
DesktopBackend::DesktopBackend(std::string folder, Limits limits, const rt::Clock* clock)
    : folder_(std::move(folder)), limits_(limits), clock_(clock != nullptr ? clock : &rt::RealClock()) {}

Result<std::string> DesktopBackend::Exchange(std::string_view body, std::chrono::nanoseconds fromConnect,
                                             rt::SteadyTime latest) {
  net::Conn conn = HV_TRY(DialPairing(folder_, limits_.connect));
  // The budget starts once connected, so time spent dialling is not taken from it, but `latest` is
  // absolute and still caps it. Connected at 2 s with a budget of 10 s and a `latest` of 9 s, the
  // request and the answer must both be done by 9 s.
  rt::SteadyTime deadline = std::min(Steady::now() + fromConnect, latest);
  HV_TRY(WriteConnFrame(conn, body, deadline));
  return ReadConnFrame(conn, deadline);
}

Result<PairingState> DesktopBackend::State() { return ReadState(folder_); }

Result<PairingState> DesktopBackend::Prepare(std::string_view profileId, std::string_view profilePublicKey,
                                             std::string_view profileNonce) {
  PrepareMessage msg;
  msg.profileId = profileId;
  msg.profilePublicKey = profilePublicKey;
  msg.profileNonce = profileNonce;
  std::string answer = HV_TRY(Exchange(Marshal(msg), limits_.exchange, rt::SteadyTime::max()));
  PairingState st;
  HV_TRY(Strict(answer, st));
  return st;
}

Result<Connection> DesktopBackend::Connected(std::string_view profileId, std::string_view profilePublicKey) {
  ProfileMessage msg{"connected", std::string(profileId), std::string(profilePublicKey)};
  std::string answer = HV_TRY(Exchange(Marshal(msg), limits_.exchange, rt::SteadyTime::max()));
  Connection conn;
  HV_TRY(Strict(answer, conn));
  // A well-formed answer that says "not connected" becomes an error, so a returned Connection
  // always has `connected` set.
  if (!conn.connected) return ErrRefused;
  return conn;
}

Status DesktopBackend::Stop(std::string_view profileId, std::string_view profilePublicKey) {
  ProfileMessage msg{"stop", std::string(profileId), std::string(profilePublicKey)};
  auto answer = Exchange(Marshal(msg), limits_.stop, rt::SteadyTime::max());
  StopAnswer stopped{false};
  // Transport failures, malformed answers and a plain "no" all end as the same refusal.
  if (!answer || !Strict(*answer, stopped) || !stopped.stopped) return ErrRefused;
  // The desktop application's word is not enough: the state must say so.
  auto st = ReadState(folder_);
  // Success needs a readable state that is inactive, or no state at all. Any other read error
  // counts as a refusal, since it proves nothing.
  if (st ? !st->active : fs::IsNotExist(st.error())) return Ok();
  return ErrRefused;
}

Result<Permit> DesktopBackend::Enroll(const Proof& proof) {
  const int64_t left = proof.transcript.expiresAt - UnixMs(*clock_);
  // A proof that has expired, or whose remaining life exceeds the limit, is refused before
  // anything is sent.
  if (left <= 0 || left > limits_.enrollMax.count()) return ErrRefused;
  // The wall-clock expiry is moved onto the steady clock before dialling, so later clock changes
  // cannot extend it and connecting uses up the proof's time: with 30000 ms left and 2 s spent
  // connecting, at most 28 s remain for the frames.
  rt::SteadyTime expiry = Steady::now() + std::chrono::milliseconds(left);
  std::string answer = HV_TRY(Exchange(Marshal(proof), limits_.enrollMax, expiry));
  Permit permit;
  HV_TRY(Strict(answer, permit));
  return permit;
}

}  // namespace hv::agentd::nativepair
