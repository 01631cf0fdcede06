// One connection: the handshake that gives it a role, then its requests
// one at a time.
#include <sys/socket.h>

#include <functional>
#include <tuple>
#include <utility>
#include <vector>

#include "apps/desktop/agent/internal/ipc/internal.h"
#include "base/crypto/crypto.h"
#include "base/json/record.h"

namespace hv::agentd::ipc {

namespace {

using wire::deskhost::DecodeLine;
using wire::deskhost::Hello;
using wire::deskhost::HostProof;
using wire::deskhost::Mac;
using wire::deskhost::newCNonce;
using Steady = std::chrono::steady_clock;

// Only the id of a request that did not decode whole, to echo it.
struct IDOnly {
  uint64_t id = 0;
  static constexpr auto JsonFields() { return json::Fields(json::F("id", &IDOnly::id)); }
};

struct SubscribeParams {
  std::string role;
  static constexpr auto JsonFields() { return json::Fields(json::F("role", &SubscribeParams::role)); }
};

bool IsCNonce(const std::string& s) {
  if (s.size() != 32) return false;
  for (char ch : s) {
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
  }
  return true;
}

Message ErrorReply(uint64_t id, std::string code, std::string message) {
  Message m;
  m.id = id;
  m.error = IPCError{std::move(code), std::move(message)};
  return m;
}

}  // namespace

Status ServerConn::Send(const Message& m) { return Send(m, Steady::now() + kWriteTime); }

Status ServerConn::Send(const Message& m, rt::SteadyTime deadline) {
  std::string text = json::Encode(m);
  if (text.size() > kMaxText) return ErrMessageTooLarge;
  text += '\n';
  return SendLine(text, deadline);
}

Status ServerConn::SendLine(const std::string& line) { return SendLine(line, Steady::now() + kWriteTime); }

Status ServerConn::SendLine(const std::string& line, rt::SteadyTime deadline) {
  std::lock_guard<std::mutex> lock(wmu);
  if (!c.Valid()) return net::ErrClosed;
  return c.WriteAll(line, deadline);
}

bool Server::Impl::SendHello(ServerConn& c, rt::SteadyTime deadline) {
  auto nonce = newCNonce();
  if (!nonce) return false;
  Message hello;
  hello.hello = Hello{wire::deskhost::kProtocolVersion, *nonce};
  if (!c.Send(hello, deadline)) return false;
  c.helloNonce = std::move(*nonce);
  return true;
}

Role Server::Impl::roleFor(const std::string& auth, const std::string& nonce) const {
  // Both proofs are always computed, so the time taken says nothing about
  // which token (if any) matched.
  const std::string ownerMac = Mac(opts.token, nonce);
  const std::string agentMac = Mac(opts.agentToken, nonce);
  const bool owner = !opts.token.empty() && crypto::ConstantTimeEqual(auth, ownerMac);
  const bool agent = !opts.agentToken.empty() && crypto::ConstantTimeEqual(auth, agentMac);
  if (owner) return Role::Owner;
  if (agent) return Role::Agent;
  return Role::None;
}

void Server::Impl::serveConn(const rt::ContextPtr& ctx, const ConnPtr& cp) {
  ServerConn& c = *cp;
  Peer peer = c.peer;
  peer.conn = c.id;
  auto handshake = [&]() -> bool {
    if (c.helloNonce.empty() && !SendHello(c, Steady::now() + kWriteTime)) return false;
    const std::string& nonce = c.helloNonce;

    auto line = c.c.ReadLine(life, kMaxText, Steady::now() + kHandshakeTime);
    if (!line) return false;
    Role role = Role::None;
    std::string cnonce;
    if (auto msg = DecodeLine(*line); msg && !msg->auth.empty() && IsCNonce(msg->cnonce)) {
      role = roleFor(msg->auth, nonce);
      cnonce = msg->cnonce;
    }
    // The proof stays keyed with the token the peer proved, also when the
    // owner check demotes it.
    const std::string& key = role == Role::Owner ? opts.token : opts.agentToken;
    if (role == Role::Owner && opts.verifyOwner) {
      if (Status st = opts.verifyOwner(c.c, peer); !st) {
        Logf(Sprintf("ipc: pid %d proved the owner token but is not the desktop app (%v): user role only", peer.pid,
                     st.error()));
        role = Role::User;
      }
    }
    if (role == Role::None) {
      (void)c.Send(ErrorReply(0, "auth", "authentication failed"));
      Logf(Sprintf("ipc: authentication failed for pid %d", peer.pid));
      return false;
    }
    if (Refusal r = admit(c, role); r != Refusal::None) {
      (void)c.Send(ErrorReply(0, "busy", "too many connections for this credential"));
      if (r == Refusal::AgentLimit) {
        Logf(Sprintf("ipc: refused an agent connection from pid %d: agent connection limit reached", peer.pid));
      }
      return false;
    }
    peer.role = role;
    Message ok;
    ok.ok = true;
    ok.proof = HostProof(key, nonce, cnonce);
    return c.Send(ok).has_value();
  };
  if (handshake()) RequestLoop(ctx, c, peer);
  drop(cp);
}

void Server::Impl::RequestLoop(const rt::ContextPtr& ctx, ServerConn& c, const Peer& peer) {
  const bool agent = peer.role == Role::Agent;
  for (;;) {
    fs::Deadline deadline = agent ? Steady::now() + opts.agentIdle : fs::Forever();
    auto line = c.c.ReadLine(life, kMaxText, deadline);
    if (!line) return;

    auto msg = DecodeLine(*line);
    if (!msg || msg->method.empty() || msg->id == 0) {
      uint64_t id = msg ? msg->id : 0;
      if (!msg) {
        if (auto only = json::Decode<IDOnly>(*line, json::Lenient())) id = only->id;
      }
      (void)c.Send(ErrorReply(id, "bad_request", "malformed request"));
      continue;
    }
    const uint64_t id = msg->id;

    if (msg->method == "subscribe") {
      if (peer.role != Role::Owner) {
        (void)c.Send(ErrorReply(id, "forbidden", "subscribe is not available to this connection"));
        continue;
      }
      // Params that do not decode leave the role empty, also when a
      // failed decode had already filled part of the record.
      std::string role;
      if (SubscribeParams p; !msg->params.empty() && json::DecodeInto(msg->params.bytes, p, json::Lenient())) {
        role = std::move(p.role);
      }
      {
        std::lock_guard<std::mutex> lock(mu);
        c.subscribed = true;
        c.role = std::move(role);
      }
      Message ok;
      ok.id = id;
      ok.result.bytes = R"({"subscribed":true})";
      if (!c.Send(ok)) return;
      continue;
    }

    // What the handler asks to run after its answer runs as `after` ends,
    // once the answer below was sent or failed, whichever way out.
    AfterAnswers after;
    Result<json::Value> result = after.Handle([&] {
      return opts.handler ? opts.handler(ctx, peer, msg->method, msg->params.bytes)
                          : Result<json::Value>(NewError("internal", "no handler"));
    });
    if (!result) {
      const Error& err = result.error();
      if (const IPCError* e = As<IPCError>(err)) {
        (void)c.Send(ErrorReply(id, e->code, e->message));
      } else {
        (void)c.Send(ErrorReply(id, "internal", err.Message()));
      }
      continue;
    }
    Message ok;
    ok.id = id;
    ok.result.bytes = json::Write(*result);
    if (Status sent = c.Send(ok); !sent) {
      // An answer too long for one line still gets one: dropping the
      // connection would leave the peer without any.
      if (!Is(sent.error(), ErrMessageTooLarge)) return;
      (void)c.Send(ErrorReply(id, "internal", sent.error().Message()));
    }
  }
}

namespace {

// What the request being handled on this task asked to run after its
// answer; null outside a handler.
thread_local std::vector<std::function<void()>>* tAfterAnswer = nullptr;

}  // namespace

AfterAnswers::~AfterAnswers() {
  for (auto& fn : fns_) fn();
}

Result<json::Value> AfterAnswers::Handle(const std::function<Result<json::Value>()>& handler) {
  struct Scope {
    std::vector<std::function<void()>>* outer;
    ~Scope() { tAfterAnswer = outer; }
  } scope{std::exchange(tAfterAnswer, &fns_)};
  return handler();
}

void AfterAnswer(std::function<void()> fn) {
  if (tAfterAnswer == nullptr) {
    fn();
    return;
  }
  tAfterAnswer->push_back(std::move(fn));
}

void Server::Impl::drop(const ConnPtr& c) {
  {
    std::lock_guard<std::mutex> lock(mu);
    conns.erase(c->id);
    RaiseChanged();
  }
  std::lock_guard<std::mutex> lock(c->wmu);
  c->c.Close();
}

}  // namespace hv::agentd::ipc
