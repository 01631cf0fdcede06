// A flood of hostile connections from another process keeps the daemon's
// threads flat, and the owner's calls are answered throughout. How long
// those calls take under the flood is a figure of the benchmark.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include "apps/desktop/agent/internal/ipc/hostile_flood.h"
#include "apps/desktop/agent/internal/ipc/test_support.h"
#include "testing/support/self_counts.h"

namespace hv::agentd::ipc {
namespace {

using namespace testsupport;
using hv::testsupport::ThreadCount;

TEST(Flood, HostileConnectionsLeaveTheOwnerServed) {
  constexpr long kConnections = 20000;
  Harness h;
  auto owner = h.Connect(h.ownerToken);
  ASSERT_TRUE(owner) << owner.error().Message();
  const size_t threads0 = ThreadCount();

  ASSERT_LT(h.sock.size(), sizeof(sockaddr_un::sun_path));
  const sockaddr_un sa = SocketAddress(h.sock);
  const std::string huge(size_t{1} << 20, 'x');
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) Flood(sa, kConnections, huge);

  std::atomic<bool> flooded{false};
  int calls = 0, failures = 0;
  size_t threadsMax = 0;
  std::thread ender([&] {
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    flooded = true;
  });
  while (!flooded || calls <= 10) {
    // Only so that a lost answer fails instead of hanging: an answered
    // call is a pass however long it took.
    auto [ctx, cancel] = rt::WithTimeout(rt::Background(), 120s);
    json::Value out;
    if (auto st = (*owner)->Call(ctx, "echo", json::Value::String("still here"), &out); !st) {
      ADD_FAILURE() << "call " << calls << ": " << st.error().Message();
      failures++;
    } else if (out.Text() != "still here") {
      ADD_FAILURE() << "call " << calls << " answered " << out.Text();
      failures++;
    }
    calls++;
    threadsMax = std::max(threadsMax, ThreadCount());
    if (failures > 0) break;
    std::this_thread::sleep_for(20ms);  // pacing, as a person's calls come
  }
  if (failures > 0) ::kill(child, SIGKILL);
  ender.join();

  // A new owner connection after the flood is admitted and served. The
  // flood's last connections may still queue before it, each accepted in
  // turn: its handshake starts once its hello has come.
  auto conn = Dial(rt::Background(), h.sock);
  ASSERT_TRUE(conn) << conn.error().Message();
  pollfd hello{conn->Fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&hello, 1, 120'000), 1) << "no hello";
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

  // A connection's task counts until it is back in the pool, and tasks for
  // at most 2 * 32 connections run (open ones, and evicted ones still
  // ending); besides them, a few of the process's own may have started
  // since (this test's thread that waits for the flood, the timer thread).
  EXPECT_LE(threadsMax, threads0 + 2 * 32 + 4) << "at the start " << threads0;
}

}  // namespace
}  // namespace hv::agentd::ipc
