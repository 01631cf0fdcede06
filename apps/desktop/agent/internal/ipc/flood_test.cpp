// A flood of hostile connections from another process (silent, trickling a
// handshake byte by byte, 1 MB without a newline, gone at once) keeps the
// daemon's threads and mappings flat, and the owner's calls are answered
// throughout.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "apps/desktop/agent/internal/ipc/test_support.h"
#include "testing/support/self_counts.h"

namespace hv::agentd::ipc {
namespace {

using namespace testsupport;
using hv::testsupport::MapCount;
using hv::testsupport::ThreadCount;

// Runs in a forked child: system calls only.
[[noreturn]] void Flood(const sockaddr_un& sa, int connections, const std::string& huge) {
  constexpr int kSilent = 16, kTricklers = 8;
  int silent[kSilent], tricklers[kTricklers];
  std::fill(std::begin(silent), std::end(silent), -1);
  std::fill(std::begin(tricklers), std::end(tricklers), -1);
  static const char kAuth[] = "{\"auth\":\"00\",\"cnonce\":\"";
  size_t trickled[kTricklers] = {};
  for (int i = 0; i < connections; i++) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) ::_exit(2);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd);
      continue;
    }
    switch (i % 4) {
      case 0: {  // silent, kept open for a while
        int& slot = silent[(i / 4) % kSilent];
        if (slot >= 0) ::close(slot);
        slot = fd;
        break;
      }
      case 1: {  // a trickler replaced
        int& slot = tricklers[(i / 4) % kTricklers];
        if (slot >= 0) ::close(slot);
        slot = fd;
        trickled[(i / 4) % kTricklers] = 0;
        break;
      }
      case 2:  // a megabyte without a newline
        (void)!::send(fd, huge.data(), huge.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        ::close(fd);
        break;
      default:  // gone at once
        ::close(fd);
    }
    for (int t = 0; t < kTricklers; t++) {
      if (tricklers[t] < 0) continue;
      size_t& at = trickled[t];
      (void)!::send(tricklers[t], kAuth + (at % (sizeof kAuth - 1)), 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      at++;
    }
  }
  ::_exit(0);
}

TEST(Flood, HostileConnectionsLeaveTheOwnerServed) {
  constexpr int kConnections = 20000;
  Harness h;
  auto owner = h.Connect(h.ownerToken);
  ASSERT_TRUE(owner) << owner.error().Message();
  const size_t threads0 = ThreadCount(), maps0 = MapCount();

  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  ASSERT_LT(h.sock.size(), sizeof sa.sun_path);
  std::memcpy(sa.sun_path, h.sock.data(), h.sock.size());
  const std::string huge(size_t{1} << 20, 'x');
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) Flood(sa, kConnections, huge);

  std::atomic<bool> flooded{false};
  std::vector<int64_t> callMs;
  int failures = 0;
  size_t threadsMax = 0, mapsMax = 0;
  std::thread ender([&] {
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    flooded = true;
  });
  while (!flooded || callMs.size() <= 10) {
    const auto start = Steady::now();
    auto [ctx, cancel] = rt::WithTimeout(rt::Background(), 10s);
    json::Value out;
    if (!(*owner)->Call(ctx, "echo", json::Value::String("still here"), &out) || out.Text() != "still here") {
      failures++;
    }
    callMs.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - start).count());
    threadsMax = std::max(threadsMax, ThreadCount());
    mapsMax = std::max(mapsMax, MapCount());
    std::this_thread::sleep_for(20ms);
  }
  ender.join();

  // A new owner connection after the flood is admitted and served. The
  // flood's last connections may still queue before it, each accepted in
  // turn: its handshake starts once its hello has come.
  auto conn = Dial(rt::Background(), h.sock);
  ASSERT_TRUE(conn) << conn.error().Message();
  pollfd hello{conn->Fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&hello, 1, 60'000), 1) << "no hello within a minute";
  auto after = Client::Connect(std::move(*conn), h.ownerToken);
  ASSERT_TRUE(after) << after.error().Message();
  auto whoami = (*after)->Call(rt::Background(), "whoami");
  EXPECT_TRUE(whoami) << whoami.error().Message();
  for (const auto& l : h.Logs()) {
    // Evictions, connections refused while the waiting room is full, and
    // tricklers cut off mid-line (their partial line is refused), are all
    // the log may say.
    if (l.find("stalled") == std::string::npos && l.find("already wait for room") == std::string::npos &&
        l.find("authentication failed") == std::string::npos) {
      ADD_FAILURE() << l;
    }
  }

  EXPECT_EQ(failures, 0);
  std::sort(callMs.begin(), callMs.end());
  // Typically a millisecond; the flood shares the machine, so only the
  // median is held tight, and no call waits as long as a handshake (5 s).
  EXPECT_LT(callMs[callMs.size() / 2], 100) << "slowest " << callMs.back() << " ms";
  EXPECT_LT(callMs.back(), 3000);
  // Threads: a connection's task counts until it is back in the pool, and
  // tasks for at most 2 * 32 connections run (open ones, and evicted ones
  // still ending); mappings: their stacks.
  EXPECT_LE(threadsMax, threads0 + 2 * 32 + 4) << "at the start " << threads0;
  EXPECT_LE(mapsMax, maps0 + 6 * (2 * 32 + 4)) << "at the start " << maps0;
}

}  // namespace
}  // namespace hv::agentd::ipc
