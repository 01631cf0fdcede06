// Feeds arbitrary bytes to the local control server as one connection's
// request: its head, its body (by length or in chunks) and the route that
// answers it. The bytes arrive through a socket pair whose writing end is
// shut, so the server sees the whole request and then the end of input.
// When the first byte's low bit is set the local secret is added after the
// request line, so the routes behind it are reached too. A crash, a hang
// or an answer that is not HTTP is a finding.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>

#include "base/fs/fd.h"
#include "base/json/json.h"
#include "tools/havelo-machine/internal/localctl/internal.h"

namespace {

using namespace hv::machine::localctl;

constexpr std::string_view kSecret = "0123456789abcdef";

void Require(bool ok) {
  if (!ok) std::abort();
}

Server::Impl& TheServer() {
  static Server::Impl* impl = [] {
    auto* s = new Server::Impl();
    s->h.status = [] {
      hv::json::Value v = hv::json::Value::Object();
      v.Set("state", hv::json::Value::String("connected"));
      return v;
    };
    s->h.pause = [](const std::string&) { return hv::Ok(); };
    s->h.resume = [] { return hv::Ok(); };
    s->h.revoke = [] { return hv::Status(hv::New("refused")); };
    s->h.reload = [] { return hv::Ok(); };
    s->secret = std::string(kSecret);
    std::tie(s->stop, s->cancelStop) = hv::rt::WithCancel(hv::rt::Background());
    std::tie(s->abort, s->cancelAbort) = hv::rt::WithCancel(hv::rt::Background());
    // An event stream ends at once instead of waiting for the server to stop.
    s->streamsEnded = true;
    return s;
  }();
  return *impl;
}

std::string WithSecret(std::string_view in, bool withSecret) {
  if (!withSecret) return std::string(in);
  const size_t nl = in.find('\n');
  if (nl == std::string_view::npos) return std::string(in);
  return std::string(in.substr(0, nl + 1)) + std::string(kSecretHeader) + ": " + std::string(kSecret) +
         "\r\n" + std::string(in.substr(nl + 1));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string req =
      WithSecret(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), data[0] & 1);
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  hv::fs::Fd client(sv[0]);
  int buf = 1 << 20;
  (void)::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  (void)::setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  (void)::setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  Require(hv::fs::WriteAll(client.Get(), req, "client").has_value());
  ::shutdown(client.Get(), SHUT_WR);

  Server::Impl& s = TheServer();
  std::list<Server::Impl::Live>::iterator self;
  {
    std::lock_guard<std::mutex> lock(s.connMu);
    self = s.Enter(sv[1]);
  }
  s.ServeConnection(self, hv::net::Conn(hv::fs::Fd(sv[1])));

  std::string answer;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(client.Get(), chunk, sizeof chunk);
    if (n <= 0) break;
    answer.append(chunk, static_cast<size_t>(n));
  }
  // Every request that got an answer got an HTTP/1.1 one.
  Require(answer.empty() || answer.starts_with("HTTP/1.1 "));
  return 0;
}
