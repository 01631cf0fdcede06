/*
 * Runs a small line-based socket server in background tasks: an accept loop spawns one task per
 * connection, which does the handshake and then reads and answers one line at a time. Start fills
 * the shared State before it spawns the first task, so the paths and tokens are read without a
 * lock, while handlers, quirks, records and counters are guarded by one mutex. A connection keeps
 * the quirks it found when it began, but handlers are looked up call by call. Stop has to cancel
 * before it joins, because the tasks block in reads and waits that only the context or a deadline
 * ends.
 */
#include "testing/fake-deskhost/fake_deskhost.h"

#include <chrono>
#include <map>
#include <mutex>
#include <utility>

#include "base/crypto/crypto.h"
#include "base/fmt/fmt.h"
#include "base/fs/fs.h"
#include "base/json/record.h"
#include "base/net/net.h"
#include "base/rt/task_group.h"
#include "base/text/text.h"
#include "wire/deskhost/methods.h"

namespace hv::testing {

namespace dh = wire::deskhost;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// One byte below the wire's line limit, leaving room for the newline that ends a line.
constexpr size_t kMaxLineContent = dh::kMaxLineBytes - 1;
constexpr auto kHandshakeWait = 5s;
constexpr auto kWriteLimit = 5s;
constexpr auto kAgentIdle = 120s;

// The length must match exactly, so an empty value fails, and so does an uppercase digit: "0aF"
// with n = 3 is refused at the 'F'.
bool IsLowerHex(std::string_view s, size_t n) {
  if (s.size() != n) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string WithID(std::string line, uint64_t id) {
  const std::string idText = std::to_string(id);
  // The search resumes behind the inserted digits, so each placeholder is replaced once: with id
  // 12, {"id":{id}} becomes {"id":12}.
  for (size_t at = line.find("{id}"); at != std::string::npos; at = line.find("{id}", at + idText.size())) {
    line.replace(at, 4, idText);
  }
  return line;
}

// Which roles may call a method of the real host's table.
struct Rights {
  bool owner;
  bool agent;
};
// A method missing from this table has no role limit of its own; Answer then needs a handler for
// it. The map is built on first use, which C++ makes safe when several connection tasks get here
// at once.
const std::map<std::string, Rights>& MethodRights() {
  static const std::map<std::string, Rights> rights{
      {dh::kGateStateMethod, {true, true}},
      {"control.check", {false, true}},
      {dh::kElevateRequestMethod, {false, true}},
  };
  return rights;
}

// Drops the decoding result because Answer calls this only after CheckParams has decoded the same
// params strictly.
FakeDeskHost::Reply DefaultElevate(const FakeDeskHost::Request& req) {
  dh::ElevateRequest in;
  (void)json::DecodeInto(req.params.empty() ? "{}" : req.params, in);
  dh::ElevateResult out;
  out.commandId = in.commandId;
  out.status = "succeeded";
  out.consent = "none";
  return FakeDeskHost::Result(json::Encode(out));
}

// Strict decoding of the params of the methods whose records are known;
// its error text is the bad_request message.
Status CheckParams(const std::string& method, const std::string& params) {
  std::string_view body = params;
  if (method == dh::kGateStateMethod) {
    dh::GateParams p;
    return json::DecodeInto(body, p, json::Strict());
  }
  if (method == dh::kElevateRequestMethod) {
    dh::ElevateRequest r;
    return json::DecodeInto(body, r, json::Strict());
  }
  // Other methods pass with their params unchecked, so a handler for one must cope with whatever
  // the client sent.
  return Ok();
}

}  // namespace

struct FakeDeskHost::State {
  Options opts;
  std::string socketPath, tokenFile;
  net::Listener listener;
  rt::ContextPtr ctx;
  rt::CancelFunc cancel;

  // Guards the members from here down to agentConns. It is held neither while sending nor while a
  // handler runs.
  mutable std::mutex mu;
  std::map<std::string, Handler> handlers;
  Quirks quirks;
  std::vector<Request> requests;
  std::vector<std::string> received;
  size_t authenticated = 0;
  size_t agentConns = 0;  // authenticated agent connections still open

  // Last: its destructor joins the tasks, which use the members above.
  rt::TaskGroup tasks;

  void AcceptLoop();
  void Serve(net::Conn conn);
  void Answer(net::Conn& conn, const std::string& role, const std::string& line, const Quirks& q);
  void Record(std::string line) {
    std::lock_guard lock(mu);
    received.push_back(std::move(line));
  }
  // Each write gets a fresh limit. Callers that pass a raw string add the newline themselves.
  Status Send(net::Conn& conn, const std::string& line) {
    return conn.WriteAll(line, Clock::now() + kWriteLimit, ctx);
  }
  Status Send(net::Conn& conn, const dh::Message& m) { return Send(conn, dh::EncodeLine(m)); }
};

void FakeDeskHost::State::AcceptLoop() {
  for (;;) {
    auto conn = net::Accept(listener, ctx);
    if (!conn) return;
    // Held through a shared_ptr so that the lambda stays copyable while the connection itself is
    // moved into Serve.
    auto shared = std::make_shared<net::Conn>(std::move(*conn));
    if (!tasks.Spawn("fake-deskhost", [this, shared] { Serve(std::move(*shared)); })) return;
  }
}

void FakeDeskHost::State::Serve(net::Conn conn) {
  Quirks q;
  {
    std::lock_guard lock(mu);
    // Copied once, so a later SetQuirks cannot change a connection halfway through.
    q = quirks;
  }
  if (q.noHello) return;
  // 16 random bytes give 32 hex characters, the same length asked of the client's cnonce. A new
  // nonce per connection keeps an earlier auth value from matching.
  const std::string nonce = crypto::RandomHex(16);
  dh::Message hello;
  hello.hello = dh::Hello{dh::kProtocolVersion, nonce};
  if (!Send(conn, q.hello ? *q.hello + "\n" : dh::EncodeLine(hello))) return;

  auto line = conn.ReadLine(ctx, kMaxLineContent, Clock::now() + kHandshakeWait);
  if (!line) return;
  Record(*line);
  auto msg = dh::DecodeLine(*line);
  std::string role, token;
  // An undecodable line, an empty auth, a badly formed cnonce and a wrong token all leave role
  // empty and so get the same "auth" refusal.
  if (msg && !msg->auth.empty() && IsLowerHex(msg->cnonce, 32)) {
    if (crypto::ConstantTimeEqual(msg->auth, dh::Mac(opts.ownerToken, nonce))) {
      role = "owner";
      // Kept because the host's proof must be made with the token the client used.
      token = opts.ownerToken;
    } else if (crypto::ConstantTimeEqual(msg->auth, dh::Mac(opts.agentToken, nonce))) {
      role = "agent";
      token = opts.agentToken;
    }
  }
  dh::Message refusal;
  if (role.empty()) {
    refusal.error = dh::IPCError{"auth", "authentication failed"};
    (void)Send(conn, refusal);
    return;
  }
  bool counted = false;
  if (role == "agent") {
    std::lock_guard lock(mu);
    // Checked and raised under one lock, so two agents cannot both take the last place: with a
    // limit of 4 and 3 open, one gets in and the other is told "busy". Owner connections are not
    // counted.
    if (agentConns < opts.maxAgentConns) {
      ++agentConns;
      counted = true;
    }
  }
  if (role == "agent" && !counted) {
    refusal.error = dh::IPCError{"busy", "too many connections for this credential"};
    (void)Send(conn, refusal);
    return;
  }
  // Gives the place back on every later return from Serve. It is built after the refusals, so a
  // refused agent never lowers the count.
  struct Release {
    State* s;
    bool on;
    ~Release() {
      if (!on) return;
      std::lock_guard lock(s->mu);
      --s->agentConns;
    }
  } release{this, counted};

  dh::Message ok;
  ok.ok = true;
  ok.proof = q.proof ? *q.proof : dh::HostProof(token, nonce, msg->cnonce);
  {
    // Counted before the answer goes out, so a client that has read "ok" is already included in
    // Authenticated().
    std::lock_guard lock(mu);
    ++authenticated;
  }
  if (!Send(conn, q.handshakeAnswer ? *q.handshakeAnswer + "\n" : dh::EncodeLine(ok))) return;

  for (;;) {
    // Computed anew for each line, so the limit is on silence between lines and not on the
    // connection's whole life.
    fs::Deadline idle = role == "agent" ? Clock::now() + kAgentIdle : fs::Forever();
    auto next = conn.ReadLine(ctx, kMaxLineContent, idle);
    if (!next) return;
    Record(*next);
    if (q.closeBeforeReply) return;
    if (q.neverReply) {
      // Holds the connection open, and an agent's place with it, until the context is cancelled.
      ctx->Wait();
      return;
    }
    Answer(conn, role, *next, q);
  }
}

void FakeDeskHost::State::Answer(net::Conn& conn, const std::string& role, const std::string& line,
                                 const Quirks& q) {
  dh::Message out;
  auto req = dh::DecodeLine(line);
  // Set before the checks, so a line that decodes but has no method is refused under its own id.
  // An id of 0 counts as missing.
  if (req) out.id = req->id;
  if (!req || req->id == 0 || req->method.empty()) {
    out.error = dh::IPCError{"bad_request", "malformed request"};
    (void)Send(conn, out);
    return;
  }
  for (const std::string& before : q.beforeReply) {
    if (!Send(conn, WithID(before, req->id) + "\n")) return;
  }
  // Returns ahead of the recording below, so such a call shows in Received() but not in
  // Requests().
  if (q.reply) {
    (void)Send(conn, WithID(*q.reply, req->id) + "\n");
    return;
  }

  Request call{role, req->id, req->method, req->params.bytes};
  Handler handler;
  {
    std::lock_guard lock(mu);
    requests.push_back(call);
    // The handler is copied out and called after the lock is released, so it may itself call
    // Handle, SetQuirks or Requests without a deadlock.
    if (auto it = handlers.find(call.method); it != handlers.end()) handler = it->second;
  }
  auto rights = MethodRights().find(call.method);
  Reply reply;
  // The order matters: role and params are checked before a handler runs, so Handle cannot widen
  // the rights of a method in the table. An owner calling control.check gets "forbidden" even when
  // a handler is set.
  if (call.method == "subscribe" && role != "owner") {
    reply = Fail("forbidden", "subscribe is not available to this connection");
  } else if (rights != MethodRights().end() && !(role == "owner" ? rights->second.owner : rights->second.agent)) {
    reply = Fail("forbidden", Sprintf("%s is not available to this connection", call.method));
  } else if (rights == MethodRights().end() && !handler) {
    reply = Fail("unknown_method", call.method);
  } else if (auto st = CheckParams(call.method, call.params); !st) {
    reply = Fail("bad_request", st.error().Message());
  } else if (handler) {
    reply = handler(call);
  } else if (call.method == dh::kElevateRequestMethod) {
    reply = DefaultElevate(call);
  } else if (call.method == dh::kGateStateMethod) {
    reply = Result(json::Encode(dh::GateState{}));
  } else {
    // Only control.check is left here: the other two table methods are handled above, and a method
    // outside the table has either a handler or an error by now.
    reply = Result(R"({"allowed":true})");
  }
  if (reply.error) {
    out.error = reply.error;
  } else {
    out.result.bytes = reply.result;
  }
  (void)Send(conn, out);
}

hv::Result<std::unique_ptr<FakeDeskHost>> FakeDeskHost::Start(Options opts) {
  auto s = std::make_shared<State>();
  if (opts.agentToken.empty()) opts.agentToken = crypto::RandomHex(32);
  if (opts.ownerToken.empty()) opts.ownerToken = crypto::RandomHex(32);
  s->socketPath = opts.dir + "/agentd.sock";
  s->tokenFile = opts.dir + "/agent.token";
  s->opts = std::move(opts);
  // Written before the socket exists, so a client that can connect also finds the token.
  HV_TRY(fs::WriteFileAtomic(s->tokenFile, s->opts.agentToken, 0600));
  s->listener = HV_TRY(net::Listen(s->socketPath, 0600));
  std::tie(s->ctx, s->cancel) = rt::WithCancel(rt::Background());
  // A raw pointer, because a task holding the shared_ptr would keep alive the very State whose
  // destructor joins it.
  State* raw = s.get();
  HV_TRY(s->tasks.Spawn("fake-deskhost", [raw] { raw->AcceptLoop(); }));
  return std::unique_ptr<FakeDeskHost>(new FakeDeskHost(std::move(s)));
}

FakeDeskHost::FakeDeskHost(std::shared_ptr<State> state) : state_(std::move(state)) {}

FakeDeskHost::~FakeDeskHost() { Stop(); }

// The listener is closed last because the accept loop uses it until it is joined. Join also waits
// for a running handler, so a handler must not call Stop or wait for it. The destructor calls this
// again after an explicit Stop.
void FakeDeskHost::Stop() {
  state_->cancel();
  state_->tasks.Join();
  state_->listener.Close();
}

const std::string& FakeDeskHost::SocketPath() const { return state_->socketPath; }
const std::string& FakeDeskHost::TokenFile() const { return state_->tokenFile; }
const std::string& FakeDeskHost::AgentToken() const { return state_->opts.agentToken; }
const std::string& FakeDeskHost::OwnerToken() const { return state_->opts.ownerToken; }

// Takes effect from the next call, also on connections already open.
void FakeDeskHost::Handle(const std::string& method, Handler handler) {
  std::lock_guard lock(state_->mu);
  state_->handlers[method] = std::move(handler);
}

void FakeDeskHost::SetQuirks(Quirks quirks) {
  std::lock_guard lock(state_->mu);
  state_->quirks = std::move(quirks);
}

std::vector<FakeDeskHost::Request> FakeDeskHost::Requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

std::vector<std::string> FakeDeskHost::Received() const {
  std::lock_guard lock(state_->mu);
  return state_->received;
}

size_t FakeDeskHost::Authenticated() const {
  std::lock_guard lock(state_->mu);
  return state_->authenticated;
}

}  // namespace hv::testing
