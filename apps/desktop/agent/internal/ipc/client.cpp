// The client half: dialling, the handshake and calls over one connection.
#include "apps/desktop/agent/internal/ipc/client.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "apps/desktop/agent/internal/ipc/internal.h"
#include "base/crypto/crypto.h"
#include "base/fs/fs.h"
#include "base/fs/system.h"
#include "base/rt/sync.h"
#include "base/rt/thread.h"

namespace hv::agentd::ipc {

namespace {

using wire::deskhost::DecodeLine;
using wire::deskhost::HostProof;
using wire::deskhost::Mac;
using wire::deskhost::newCNonce;
using Steady = std::chrono::steady_clock;

constexpr std::chrono::seconds kDialTime{5};

// The other end closed: at once, or with our last line still unread.
bool ClosedByPeer(const Error& readErr) {
  return IsExactly(readErr, net::ErrEOF) || fs::ErrnoOf(readErr) == ECONNRESET;
}

}  // namespace

bool QueueFull(const Error& connectErr, std::string_view os) {
  // A unix connect to a full queue says EAGAIN, which base/net reports as
  // a time-out of the connect.
  if (Is(connectErr, net::ErrTimeout)) return true;
  return os == "darwin" && fs::ErrnoOf(connectErr) == ECONNREFUSED;
}

Result<net::Conn> Dial(const rt::ContextPtr& ctx, const std::string& path) {
  const auto deadline = Steady::now() + kDialTime;
  std::chrono::milliseconds step{1};
  for (;;) {
    auto conn = net::Connect(path, std::chrono::nanoseconds(0));
    if (conn) return conn;
    if (!QueueFull(conn.error(), SystemName())) return conn.error();
    if (Steady::now() >= deadline) return conn.error();
    if (ctx->WaitFor(step)) return conn.error();
    if (step < std::chrono::milliseconds(5)) step *= 2;
  }
}

Client::Client(net::Conn conn, ClientHooks hooks)
    : c_(std::move(conn)), hooks_(std::move(hooks)), ownReader_(hooks_.event || hooks_.closed) {}

Result<std::unique_ptr<Client>> Client::Connect(net::Conn conn, std::string_view tokenText,
                                                ClientHooks hooks) {
  const std::string token(tokenText);
  const auto deadline = Steady::now() + kHandshakeTime;
  const rt::ContextPtr bg = rt::Background();

  auto first = conn.ReadLine(bg, kMaxText, deadline);
  auto helloMsg = first ? DecodeLine(*first) : Result<Message>(first.error());
  if (!helloMsg || !helloMsg->hello) return hv::New("ipc: no hello from daemon");
  const auto hello = *helloMsg->hello;
  if (hello.v != wire::deskhost::kProtocolVersion) {
    return Errorf("ipc: daemon speaks v%d, client v%d", hello.v, wire::deskhost::kProtocolVersion);
  }
  const std::string cnonce = HV_TRY(newCNonce());
  Message auth;
  auth.auth = Mac(token, hello.nonce);
  auth.cnonce = cnonce;
  HV_TRY(conn.WriteAll(wire::deskhost::EncodeLine(auth), deadline));

  auto second = conn.ReadLine(bg, kMaxText, deadline);
  // Not a refusal: the daemon gave no answer at all.
  if (!second && ClosedByPeer(second.error())) return ErrConnectionClosed;
  auto answer = second ? DecodeLine(*second) : Result<Message>(second.error());
  if (!answer || !answer->ok) {
    if (answer && answer->error && answer->error->code == "busy") return ErrBusy;
    return hv::New("ipc: daemon refused authentication");
  }
  if (answer->proof.empty() || !crypto::ConstantTimeEqual(answer->proof, HostProof(token, hello.nonce, cnonce))) {
    return ErrNotDaemon;
  }

  std::unique_ptr<Client> client(new Client(std::move(conn), std::move(hooks)));
  // Only events need a task that reads between calls.
  if (!client->ownReader_) return client;
  std::tie(client->readCtx_, client->stopReader_) = rt::WithCancel(rt::Background());
  Client* raw = client.get();
  HV_TRY(rt::StartThread("ipc-client", [raw] { raw->readLoop(); }, &client->reader_));
  client->readerRunning_ = true;
  return client;
}

Client::~Client() { (void)Close(); }

void Client::readLoop() {
  for (;;) {
    if (Status st = ReadOne(readCtx_); !st) {
      Ended(st.error());
      break;
    }
  }
  if (hooks_.closed) hooks_.closed();
}

Status Client::ReadOne(const rt::ContextPtr& ctx) {
  auto line = c_.ReadLine(ctx, kMaxText);
  if (!line) return line.error();
  auto msg = DecodeLine(*line);
  if (!msg) return Ok();
  // Events are never a reply.
  if (!msg->event.empty()) {
    if (hooks_.event) hooks_.event(*msg);
    return Ok();
  }
  std::lock_guard<std::mutex> lock(mu_);
  auto slot = calls_.find(msg->id);
  if (slot == calls_.end()) return Ok();  // its caller gave up
  slot->second = std::move(*msg);
  cv_.notify_all();
  return Ok();
}

void Client::Ended(const Error& readErr) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!closed_) {
    err_ = IsExactly(readErr, net::ErrEOF) ? hv::New("ipc: connection closed") : readErr;
    closed_ = true;
  }
  cv_.notify_all();
}

Result<json::Raw> Client::CallRawInto(const rt::ContextPtr& ctx, std::string_view method, const json::Value* params,
                                      bool wantResult) {
  json::Raw result;
  HV_TRY(CallRaw(ctx, method, params, wantResult ? &result : nullptr));
  return result;
}

Status Client::CallRaw(const rt::ContextPtr& ctx, std::string_view method, const json::Value* params,
                       json::Raw* result) {
  Message req;
  req.method = std::string(method);
  if (params != nullptr) req.params.bytes = json::Write(*params);
  {
    std::lock_guard<std::mutex> lock(mu_);
    req.id = ++nextID_;
    calls_[req.id];
  }
  const uint64_t id = req.id;
  auto forget = [&] {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.erase(id);
  };

  std::string text = json::Encode(req);
  if (text.size() > kMaxText) {
    forget();
    return hv::New("ipc: request too large");
  }
  text += '\n';
  {
    std::lock_guard<std::mutex> lock(wmu_);
    Status written = c_.Valid() ? c_.WriteAll(text, fs::Forever(), ctx) : Status(net::ErrClosed);
    if (!written) {
      forget();
      return written.error();
    }
  }

  std::optional<Message> reply;
  rt::Registration wake = ctx->OnDone([this] {
    std::lock_guard<std::mutex> lock(mu_);
    cv_.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] {
        return calls_[id].has_value() || closed_ || ctx->Done() || (!ownReader_ && !reading_);
      });
      if (calls_[id].has_value() || closed_ || ctx->Done()) break;
      // No call reads: this one reads for all until its reply comes.
      reading_ = true;
      lock.unlock();
      Status st = ReadOne(ctx);
      // An ended context stops only this call's reading; anything else
      // ends the connection.
      if (!st && !ctx->Done()) Ended(st.error());
      lock.lock();
      reading_ = false;
      cv_.notify_all();
    }
    reply = std::move(calls_[id]);
    calls_.erase(id);
    if (!reply) {
      if (closed_) return *err_;
      return ctx->Err().error();
    }
  }
  if (reply->error) return reply->error->AsError();
  if (result != nullptr) *result = std::move(reply->result);
  return Ok();
}

Status Client::Close() {
  // A closed descriptor does not wake a blocked reader: end the stream
  // first, then let the reader finish before the descriptor goes.
  // Waiting calls learn that the connection closed, not that a context
  // ended (the reader's is cancelled below), and no call starts reading.
  if (c_.Valid()) ::shutdown(c_.Fd(), SHUT_RDWR);
  Ended(net::ErrEOF);
  if (readerRunning_) {
    readerRunning_ = false;
    stopReader_();
    pthread_join(reader_, nullptr);
  } else {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return !reading_; });
  }
  std::lock_guard<std::mutex> lock(wmu_);
  c_.Close();
  return Ok();
}

}  // namespace hv::agentd::ipc
