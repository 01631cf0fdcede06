// Shared by the IPC tests: a server on a temporary socket with an echo
// handler, a raw peer that speaks the wire by hand, and captured logs.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "apps/desktop/agent/internal/ipc/client.h"
#include "apps/desktop/agent/internal/ipc/ipc.h"
#include "base/fs/fs.h"
#include "base/json/record.h"

namespace hv::agentd::ipc::testsupport {

using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

// whoami: {"role","pid"}; echo: the params; fail: a coded error; boom: a
// plain error; big: a string result of params.n bytes.
inline Result<json::Value> Echo(const rt::ContextPtr&, const Peer& peer, const std::string& method,
                                std::string_view params) {
  if (method == "whoami") {
    json::Value v = json::Value::Object();
    v.Set("role", json::Value::String(std::string(NameOf(peer.role))));
    return v;
  }
  if (method == "echo") return params.empty() ? json::Value() : HV_TRY(json::Parse(params));
  if (method == "fail") return NewError("not_found", "no such %s", "thing");
  if (method == "boom") return hv::New("plain failure");
  if (method == "big") {
    json::Value p = HV_TRY(json::Parse(params));
    return json::Value::String(std::string(static_cast<size_t>(std::stoll(std::string(p.Find("n")->Text()))), 'x'));
  }
  return NewError("unknown_method", "%s", method);
}

class Harness {
 public:
  // With fillTokens the server takes the tokens written here where opts
  // leaves them empty.
  explicit Harness(ServerOptions opts = {}, bool fillTokens = true) {
    dir = *fs::MkdirTemp("", "hv-ipc-");
    sock = dir + "/run/agentd.sock";
    ownerFile = dir + "/ipc.token";
    agentFile = dir + "/agent.token";
    ownerToken = *NewToken(ownerFile);
    agentToken = *NewToken(agentFile);
    if (fillTokens && opts.token.empty()) opts.token = ownerToken;
    if (fillTokens && opts.agentToken.empty()) opts.agentToken = agentToken;
    if (!opts.handler) opts.handler = Echo;
    opts.logf = [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mu_);
      logs_.push_back(line);
    };
    server = std::make_unique<Server>(std::move(opts));
    listener = std::move(*Listen(sock));
    std::tie(ctx, cancel) = rt::WithCancel(rt::Background());
    serving_ = std::thread([this] { served = server->Serve(ctx, listener); });
  }
  ~Harness() {
    cancel();
    serving_.join();
    server.reset();
    listener.Close();
    (void)fs::RemoveAll(dir);
  }

  std::vector<std::string> Logs() {
    std::lock_guard<std::mutex> lock(mu_);
    return logs_;
  }
  // Waits up to `limit` for a log line holding `part`.
  bool AwaitLog(const std::string& part, std::chrono::nanoseconds limit = 10s) {
    const auto until = Steady::now() + limit;
    do {
      for (const auto& l : Logs()) {
        if (l.find(part) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(5ms);
    } while (Steady::now() < until);
    return false;
  }

  Result<std::unique_ptr<Client>> Connect(const std::string& token) {
    net::Conn c = HV_TRY(Dial(rt::Background(), sock));
    return Client::Connect(std::move(c), token);
  }

  std::string dir, sock, ownerFile, agentFile, ownerToken, agentToken;
  std::unique_ptr<Server> server;
  net::Listener listener;
  rt::ContextPtr ctx;
  rt::CancelFunc cancel;
  Status served;

 private:
  std::thread serving_;
  std::mutex mu_;
  std::vector<std::string> logs_;
};

// A peer that speaks the wire by hand.
struct RawPeer {
  net::Conn c;

  static RawPeer Dial(const std::string& sock) { return RawPeer{std::move(*net::Connect(sock, 5s))}; }
  Result<Message> Read(std::chrono::nanoseconds limit = 10s) {
    std::string line = HV_TRY(c.ReadLine(rt::Background(), 1 << 20, Steady::now() + limit));
    return json::Decode<Message>(line, json::Lenient());
  }
  Status Send(std::string_view line) { return c.WriteAll(std::string(line) + "\n", Steady::now() + 5s); }
  // Reads the hello and answers it with `token`'s proof; returns the answer.
  Result<Message> Handshake(const std::string& token, std::string cnonce = std::string(32, 'a')) {
    Message hello = HV_TRY(Read());
    if (!hello.hello) return hv::New("no hello");
    Message auth;
    auth.auth = hv::wire::deskhost::Mac(token, hello.hello->nonce);
    auth.cnonce = cnonce;
    HV_TRY(Send(json::Encode(auth)));
    return Read();
  }
};

}  // namespace hv::agentd::ipc::testsupport
