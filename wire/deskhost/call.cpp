// One exchange with the desktop host: connect, the version-2 handshake with
// a proof each way, one request and its reply.
#include <algorithm>
#include <chrono>

#include "base/crypto/crypto.h"
#include "base/fmt/fmt.h"
#include "base/fs/fs.h"
#include "base/net/net.h"
#include "base/text/text.h"
#include "wire/deskhost/deskhost.h"

namespace hv::wire::deskhost {

namespace {

using Clock = std::chrono::steady_clock;

// The reader's cap: a line and its newline fit in kMaxLineBytes.
constexpr size_t kMaxLineContent = kMaxLineBytes - 1;

Result<std::string> ReadKey(const std::string& tokenFile) {
  // Not through a link, and small: the token is 64 characters.
  auto raw = fs::ReadRegularNoFollow(tokenFile, 4096);
  if (!raw) return Errorf("desktop host token: %w", raw.error());
  // The key is the token's text itself (its hex digits), not their value.
  return std::string(text::TrimSpace(*raw));
}

Result<net::Conn> Dial(const rt::ContextPtr& ctx, const std::string& socket, fs::Deadline deadline) {
  if (auto st = ctx->Err(); !st) return Errorf("desktop host unreachable: %w", st.error());
  auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return Errorf("desktop host unreachable: %w", net::ErrTimeout);
  auto conn = net::Connect(socket, left);
  if (!conn) return Errorf("desktop host unreachable: %w", conn.error());
  return conn;
}

}  // namespace

Client::Client(ClientOptions opts) : opts_(std::move(opts)) {}

Client::Client(std::string socket, std::string tokenFile)
    : Client(ClientOptions{.socket = std::move(socket), .tokenFile = std::move(tokenFile)}) {}

Status Client::Exchange(const rt::ContextPtr& callerCtx, std::string_view method, const json::Value& params,
                        json::Raw* result) {
  const rt::ContextPtr ctx = callerCtx ? callerCtx : rt::Background();
  const std::string key = HV_TRY(ReadKey(opts_.tokenFile));

  auto limit = method == kElevateRequestMethod ? opts_.elevateLimit : opts_.callLimit;
  fs::Deadline deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(limit);
  if (auto d = ctx->Deadline()) deadline = std::min(deadline, *d);
  net::Conn conn = HV_TRY(Dial(ctx, opts_.socket, deadline));

  // Handshake: the host speaks first.
  auto first = conn.ReadLine(ctx, kMaxLineContent, deadline);
  auto helloMsg = first ? DecodeLine(*first) : Result<Message>(first.error());
  if (!helloMsg || !helloMsg->hello) return hv::New("desktop host: bad hello");
  const Hello hello = *helloMsg->hello;
  if (hello.v != kProtocolVersion) {
    return Errorf("desktop host: it speaks IPC v%d, this agent v%d", hello.v, kProtocolVersion);
  }

  const std::string cnonce = HV_TRY(newCNonce());
  Message auth;
  auth.auth = Mac(key, hello.nonce);
  auth.cnonce = cnonce;
  HV_TRY(conn.WriteAll(EncodeLine(auth), deadline, ctx));

  auto second = conn.ReadLine(ctx, kMaxLineContent, deadline);
  auto answer = second ? DecodeLine(*second) : Result<Message>(second.error());
  if (!answer || !answer->ok) {
    if (answer && answer->error)
      return Errorf("desktop host refused the handshake: %w", answer->error->AsError());
    return hv::New("desktop host refused the handshake");
  }
  // A host that cannot prove it holds the same token is not ours, whatever
  // it answered.
  if (answer->proof.empty() ||
      !crypto::ConstantTimeEqual(answer->proof, HostProof(key, hello.nonce, cnonce))) {
    return hv::New("desktop host: the endpoint did not prove it is this user's havelo-agentd");
  }

  Message req;
  req.id = nextID_.fetch_add(1, std::memory_order_relaxed) + 1;
  req.method = std::string(method);
  req.params.bytes = json::Write(params);
  HV_TRY(conn.WriteAll(EncodeLine(req), deadline, ctx));

  for (;;) {
    auto line = conn.ReadLine(ctx, kMaxLineContent, deadline);
    if (!line) {
      if (IsExactly(line.error(), net::ErrEOF)) return hv::New("desktop host closed the connection");
      return line.error();
    }
    auto reply = DecodeLine(*line);
    // Events and answers to other ids are not this call's reply.
    if (!reply || !reply->event.empty() || reply->id != req.id) continue;
    if (reply->error) return reply->error->AsError();
    if (result != nullptr && !reply->result.empty()) *result = std::move(reply->result);
    return Ok();
  }
}

}  // namespace hv::wire::deskhost
