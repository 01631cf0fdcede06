/*
 * Plays the browser's end of a framed pipe channel: requests are marshalled, given a length prefix
 * and written to the child's standard input, and answers are read back in the same framing. Start
 * launches the child and hands it to the driver, which the other calls then share. Bytes read
 * beyond one answer stay in buffered_ for the next Receive, and Wait moves what is left there into
 * its result.
 */
#include "tests/e2e/extension_driver.h"

#include <signal.h>

#include "base/crypto/crypto.h"
#include "base/fs/fs.h"
#include "base/fs/wait.h"
#include "base/net/net.h"
#include "config/settings.h"
#include "testing/fake-desktop-app/pairing.h"

namespace hv::e2e {

namespace np = agentd::nativepair;

namespace {
const char* const kProfileId = "a8098c1a-f86e-41da-b1aa-0a2b3c4d5e6f";

np::Request Base(const std::string& kind) {
  np::Request r;
  r.version = 1;
  r.host = np::kHostName;
  r.kind = kind;
  r.profileId = kProfileId;
  r.profilePublicKey = testing::PublicKeyOf(testing::kProfileSeed);
  return r;
}
}  // namespace

std::string ExtensionDriver::Origin() {
  return std::string("chrome-extension://") + settings::kBrowserExtensionID + "/";
}

Result<ExtensionDriver> ExtensionDriver::Start(const std::string& program,
                                               const std::vector<std::string>& args) {
  // A host that has gone away shows as a failed write, not a signal.
  ::signal(SIGPIPE, SIG_IGN);
  proc::Spec spec;
  spec.program = program;
  spec.argv = {program};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.inheritEnv = true;
  spec.stdIn = proc::Stream::Pipe();
  spec.stdOut = proc::Stream::Pipe();
  spec.stdErr = proc::Stream::Pipe();
  return ExtensionDriver(HV_TRY(proc::Start(spec)));
}

np::Request ExtensionDriver::Prepare() {
  np::Request r = Base("prepare");
  r.profileNonce = crypto::Base64Encode(crypto::RandomBytes(32), crypto::Base64::RawURL);
  return r;
}

np::Request ExtensionDriver::Plain(const std::string& kind) { return Base(kind); }

np::Request ExtensionDriver::Pair(const np::PairingState& state) {
  np::Request r = Base("pair");
  // Both signatures belong to the same transcript: the desktop's is passed on from the state, the
  // profile's is made here.
  r.proof = np::Proof{state.transcript, state.desktopSignature,
                      testing::SignTranscript(np::kRoleProfile, testing::kProfileSeed, state.transcript)};
  return r;
}

Status ExtensionDriver::Send(const np::Request& req) {
  std::string body = np::Marshal(req);
  auto n = static_cast<uint32_t>(body.size());
  std::string frame;
  // The length goes out lowest byte first on any machine: a body of 300 bytes is preceded by 2c 01
  // 00 00.
  for (int i = 0; i < 4; i++) frame.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  frame += body;
  return fs::WriteAll(process_.StdIn().Get(), frame, "stdin of havelo-native");
}

// One read may bring part of an answer or several, so surplus bytes are kept. On a timeout or end
// of output, the bytes gathered so far stay in buffered_.
Result<std::string> ExtensionDriver::ReadExactly(size_t n, rt::SteadyTime deadline) {
  while (buffered_.size() < n) {
    auto ready = HV_TRY(fs::WaitFd(process_.StdOut().Get(), POLLIN, -1, deadline));
    if (ready == fs::Ready::Timeout) return rt::DeadlineExceeded;
    char buf[4096];
    size_t got = HV_TRY(fs::Read(process_.StdOut().Get(), buf, sizeof buf, "stdout of havelo-native"));
    if (got == 0) return net::ErrEOF;
    buffered_.append(buf, got);
  }
  std::string out = buffered_.substr(0, n);
  buffered_.erase(0, n);
  return out;
}

Result<std::string> ExtensionDriver::Receive(std::chrono::nanoseconds timeout) {
  // One deadline covers both prefix and body, so output that trickles in cannot extend the wait.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string head = HV_TRY(ReadExactly(4, deadline));
  uint32_t n = 0;
  // Without the unsigned cast, a byte of 0x80 or more could sign-extend over the higher bits.
  for (int i = 3; i >= 0; i--) n = n << 8 | static_cast<unsigned char>(head[static_cast<size_t>(i)]);
  return ReadExactly(n, deadline);
}

void ExtensionDriver::CloseInput() { process_.StdIn().Close(); }

Result<ExtensionDriver::End> ExtensionDriver::Wait(std::chrono::nanoseconds timeout) {
  End end;
  auto state = process_.WaitFor(timeout);
  // A child that outlasts the timeout is killed and reaped before the error is returned.
  if (!state) {
    (void)process_.Signal(SIGKILL);
    (void)process_.Wait();
    return state.error();
  }
  end.state = *state;
  auto drain = [](fs::Fd& fd, std::string& into) {
    char buf[4096];
    while (fd.Valid()) {
      auto got = fs::Read(fd.Get(), buf, sizeof buf, "output of havelo-native");
      if (!got || *got == 0) break;
      into.append(buf, *got);
    }
  };
  // These bytes left the pipe first, so they must precede what drain appends.
  end.stdOut = std::move(buffered_);
  drain(process_.StdOut(), end.stdOut);
  drain(process_.StdErr(), end.stdErr);
  return end;
}

}  // namespace hv::e2e
