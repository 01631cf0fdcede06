// A peer of the IPC server in a process of its own, for tests that need
// distinct process ids or a peer started in a particular way.
//   owner <socket> <token file> [wait|-] [args...]
//                                       handshake and call "whoami"; prints
//                                       the result (with "wait": after a
//                                       line on stdin)
//   hold <socket> <n>                   n handshakes left pending after the
//                                       hello; "ready", then holds them until
//                                       stdin ends
//   hello <socket>                      prints "hello" or "closed"
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "apps/desktop/agent/internal/ipc/client.h"

using namespace hv;
using namespace hv::agentd::ipc;

namespace {

int Fail(const std::string& what) {
  std::printf("error: %s\n", what.c_str());
  std::fflush(stdout);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 2) return Fail("usage");
  const auto ctx = rt::Background();
  const std::string& mode = args[0];
  const std::string& socket = args[1];
  if (mode == "owner" && args.size() >= 3) {
    if (args.size() >= 4 && args[3] == "wait") {
      std::string line;
      std::getline(std::cin, line);
    }
    auto token = ReadToken(args[2]);
    if (!token) return Fail(token.error().Message());
    auto conn = Dial(ctx, socket);
    if (!conn) return Fail(conn.error().Message());
    auto client = Client::Connect(std::move(*conn), *token);
    if (!client) return Fail(client.error().Message());
    json::Value out;
    if (auto st = (*client)->Call(ctx, "whoami", &out); !st) return Fail(st.error().Message());
    std::printf("%s\n", json::Write(out).c_str());
    std::fflush(stdout);
    return 0;
  }
  if (mode == "hold" && args.size() >= 3) {
    std::vector<net::Conn> held;
    for (int i = 0; i < std::stoi(args[2]); i++) {
      auto c = net::Connect(socket, std::chrono::seconds(5));
      if (!c) return Fail(c.error().Message());
      if (auto hello = c->ReadLine(ctx, 65535, std::chrono::steady_clock::now() + std::chrono::seconds(10)); !hello) {
        return Fail(hello.error().Message());
      }
      held.push_back(std::move(*c));
    }
    std::printf("ready\n");
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
  }
  if (mode == "hello") {
    auto c = net::Connect(socket, std::chrono::seconds(5));
    if (!c) return Fail(c.error().Message());
    auto hello = c->ReadLine(ctx, 65535, std::chrono::steady_clock::now() + std::chrono::seconds(5));
    std::printf("%s\n", hello ? "hello" : "closed");
    std::fflush(stdout);
    return 0;
  }
  return Fail("usage");
}
