// A peer of the IPC server in a process of its own, for tests that need
// distinct process ids or a peer started in a particular way.
//   owner <socket> <token file> [wait|-] [hold]
//                                       handshake and call "whoami"; prints
//                                       the result (with "wait": after a
//                                       line on stdin; with "hold": then
//                                       keeps the connection until stdin
//                                       ends)
//   hold <socket> <n>                   n handshakes left pending after the
//                                       hello; "ready", then holds them until
//                                       stdin ends
//   procs <socket> <n> [pair]           as hold, one handshake in each of n
//                                       processes of its own (with "pair":
//                                       two in the first)
//   hello <socket>                      prints "hello" or "closed"
#include <sys/wait.h>
#include <unistd.h>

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
    if (args.size() >= 5 && args[4] == "hold") {
      std::string line;
      while (std::getline(std::cin, line)) {
      }
    }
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
  if (mode == "procs" && args.size() >= 3) {
    // Forked, not started: n processes are ready in milliseconds, well
    // within the server's handshake time.
    int ready[2];
    if (::pipe(ready) != 0) return Fail("pipe");
    const int n = std::stoi(args[2]);
    const bool pair = args.size() >= 4 && args[3] == "pair";
    std::vector<pid_t> kids;
    for (int i = 0; i < n; i++) {
      pid_t pid = ::fork();
      if (pid < 0) return Fail("fork");
      if (pid == 0) {
        std::vector<net::Conn> mine;
        bool ok = true;
        for (int k = 0; k < (pair && i == 0 ? 2 : 1) && ok; k++) {
          auto c = net::Connect(socket, std::chrono::seconds(5));
          ok = c && c->ReadLine(ctx, 65535, std::chrono::steady_clock::now() + std::chrono::seconds(10));
          if (ok) mine.push_back(std::move(*c));
        }
        (void)!::write(ready[1], ok ? "r" : "x", 1);
        char buf[64];
        while (::read(0, buf, sizeof buf) > 0) {
        }
        ::_exit(0);
      }
      kids.push_back(pid);
    }
    for (int i = 0; i < n; i++) {
      char b = 0;
      if (::read(ready[0], &b, 1) != 1 || b != 'r') return Fail("a process got no hello");
    }
    std::printf("ready\n");
    std::fflush(stdout);
    for (pid_t k : kids) ::waitpid(k, nullptr, 0);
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
