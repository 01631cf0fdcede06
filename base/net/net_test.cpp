#include "base/net/net.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fs/fs.h"
#include "testing/support/temp_dir.h"
#include "base/rt/context.h"

namespace hv::net {
namespace {

using testsupport::TempDir;

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

Deadline In(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }

// Two connected ends: ours as a Conn, the peer as a raw descriptor.
struct Pair {
  Conn conn;
  fs::Fd peer;
};
Pair MakePair() {
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  return {Conn(fs::Fd(sv[0])), fs::Fd(sv[1])};
}

void Send(int fd, std::string_view data) {
  ASSERT_EQ(::send(fd, data.data(), data.size(), MSG_NOSIGNAL), static_cast<ssize_t>(data.size()));
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

TEST(Listen, AcceptConnectAndPeerCred) {
  TempDir dir;
  for (mode_t mode : {0600, 0660, 0666}) {
    std::string path = dir.Path() + "/s" + std::to_string(mode);
    auto l = Listen(path, mode);
    ASSERT_TRUE(l.has_value()) << l.error().Message();
    EXPECT_TRUE(S_ISSOCK(ModeOf(path)));
    EXPECT_EQ(ModeOf(path) & 07777, mode);

    auto client = Connect(path, 1s);
    ASSERT_TRUE(client.has_value()) << client.error().Message();
    auto server = Accept(*l, rt::Background());
    ASSERT_TRUE(server.has_value()) << server.error().Message();

    auto cred = server->PeerCred();
    ASSERT_TRUE(cred.has_value());
    EXPECT_EQ(cred->uid, ::getuid());
    EXPECT_EQ(cred->gid, ::getgid());
    EXPECT_EQ(cred->pid, ::getpid());

    ASSERT_TRUE(client->WriteAll("ping\n").has_value());
    EXPECT_EQ(server->ReadLine(rt::Background(), 100).value_or("?"), "ping");
    ASSERT_TRUE(server->WriteAll("pong\n").has_value());
    EXPECT_EQ(client->ReadLine(rt::Background(), 100).value_or("?"), "pong");

    l->Close();
    EXPECT_FALSE(stdfs::exists(path));
  }
}

// Waiting on a watch of its own, or on one the accepting loop keeps for
// every call: a connection comes through, and the context's end stops the
// wait.
TEST(Listen, AcceptEndsWithItsContext) {
  for (bool kept : {false, true}) {
    SCOPED_TRACE(kept ? "the loop's watch" : "a watch of its own");
    TempDir dir;
    auto l = Listen(dir.Path() + "/s", 0600);
    ASSERT_TRUE(l.has_value());
    auto [ctx, cancel] = rt::WithCancel(rt::Background());
    auto watch = fs::CancelFd::Watch(ctx);
    ASSERT_TRUE(watch.has_value());
    auto accept = [&] { return kept ? Accept(*l, ctx, *watch) : Accept(*l, ctx); };
    std::thread client([&] { (void)Connect(dir.Path() + "/s", 1s); });
    EXPECT_TRUE(accept().has_value());
    client.join();
    // With the loop's watch, the wait registers nothing of its own.
    size_t callbacks = 0;
    std::thread canceller([c = cancel, cx = ctx, &callbacks] {
      std::this_thread::sleep_for(50ms);
      callbacks = rt::detail::CallbackCount(*cx);
      c();
    });
    auto got = accept();
    canceller.join();
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(Is(got.error(), rt::Canceled));
    if (kept) EXPECT_EQ(callbacks, 1u);
  }
}

TEST(Listen, ReplacesOnlyAStaleSocket) {
  TempDir dir;
  std::string path = dir.Path() + "/s";

  // A socket file whose listener is gone.
  {
    fs::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strcpy(sa.sun_path, path.c_str());
    ASSERT_EQ(::bind(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  }
  auto first = Listen(path, 0600);
  ASSERT_TRUE(first.has_value()) << first.error().Message();

  // A live one stays.
  auto second = Listen(path, 0600);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Message(), "listen unix " + path + ": bind: address already in use");
  ASSERT_TRUE(Connect(path, 1s).has_value());

  // Someone else took the path: closing the first listener leaves the
  // newer socket alone.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  auto other = Listen(path, 0600);
  ASSERT_TRUE(other.has_value()) << other.error().Message();
  first->Close();
  EXPECT_TRUE(stdfs::exists(path));
  ASSERT_TRUE(Connect(path, 1s).has_value());
  Listener moved = std::move(*other);
  moved.Close();
  EXPECT_FALSE(stdfs::exists(path));

  // Never a file that is not a socket.
  std::ofstream(path) << "keep me";
  auto third = Listen(path, 0600);
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(third.error().Message(), "listen unix " + path + ": file exists and is not a socket");
  std::ifstream in(path);
  std::string body;
  std::getline(in, body);
  EXPECT_EQ(body, "keep me");
}

TEST(Listen, LongSocketPaths) {
  TempDir dir;
  // A folder path well beyond the 108 bytes of a socket address.
  std::string deep = dir.Path();
  while (deep.size() < 300) deep += "/a-rather-long-folder-name";
  stdfs::create_directories(deep);
  std::string path = deep + "/agent.sock";

  auto l = Listen(path, 0600);
  ASSERT_TRUE(l.has_value()) << l.error().Message();
  EXPECT_TRUE(S_ISSOCK(ModeOf(path)));
  EXPECT_EQ(ModeOf(path) & 07777, 0600u);
  auto client = Connect(path, 1s);
  ASSERT_TRUE(client.has_value()) << client.error().Message();
  auto server = Accept(*l, rt::Background());
  ASSERT_TRUE(server.has_value());
  ASSERT_TRUE(client->WriteAll("hi\n").has_value());
  EXPECT_EQ(server->ReadLine(rt::Background(), 10).value_or("?"), "hi");

  // A stale socket at a long path is replaced too.
  l->Close();
  {
    auto again = Listen(path, 0600);
    ASSERT_TRUE(again.has_value()) << again.error().Message();
  }

  // A name that does not fit even on its own is refused, not cut.
  std::string tooLong = deep + "/" + std::string(120, 'n');
  auto refused = Listen(tooLong, 0600);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "listen unix " + tooLong + ": file name too long");
  EXPECT_FALSE(stdfs::exists(tooLong));
}

TEST(Connect, Errors) {
  TempDir dir;
  auto missing = Connect(dir.Path() + "/none", 1s);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(),
            "dial unix " + dir.Path() + "/none: connect: no such file or directory");
  EXPECT_EQ(fs::ErrnoOf(missing.error()), ENOENT);
  EXPECT_TRUE(fs::IsNotExist(missing.error()));
}

TEST(Conn, ReadLineTable) {
  struct Case {
    std::vector<std::string> sends;  // written in turn by the peer, then it closes
    size_t cap;
    std::vector<std::string> want;  // lines, then "<EOF>" or "<LONG>"
  };
  const std::string big(5000, 'b');
  const Case cases[] = {
      {{"a\nb\n"}, 10, {"a", "b", "<EOF>"}},
      {{"he", "llo\nwor", "ld\n"}, 10, {"hello", "world", "<EOF>"}},
      {{"\n\n"}, 10, {"", "", "<EOF>"}},
      {{"last without newline"}, 100, {"last without newline", "<EOF>"}},
      {{""}, 10, {"<EOF>"}},
      {{"0123456789\n"}, 10, {"0123456789", "<EOF>"}},
      {{"0123456789a\nnext\n"}, 10, {"<LONG>", "<LONG>"}},
      {{"ok\n0123456789a"}, 10, {"ok", "<LONG>", "<LONG>"}},
      {{big + "\n", "x\n"}, 6000, {big, "x", "<EOF>"}},
      {{big}, 4999, {"<LONG>"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sends[0].substr(0, 20));
    Pair p = MakePair();
    for (const auto& s : c.sends) Send(p.peer.Get(), s);
    p.peer.Close();
    for (const auto& want : c.want) {
      auto got = p.conn.ReadLine(rt::Background(), c.cap, In(2000ms));
      if (want == "<EOF>") {
        ASSERT_FALSE(got.has_value()) << *got;
        EXPECT_TRUE(IsExactly(got.error(), ErrEOF)) << got.error().Message();
      } else if (want == "<LONG>") {
        ASSERT_FALSE(got.has_value()) << *got;
        EXPECT_TRUE(IsExactly(got.error(), ErrLineTooLong)) << got.error().Message();
      } else {
        ASSERT_TRUE(got.has_value()) << got.error().Message();
        EXPECT_EQ(*got, want);
      }
    }
  }
}

TEST(Conn, ReadLineDeadlineAndCancelKeepPartialData) {
  Pair p = MakePair();
  Send(p.peer.Get(), "par");
  auto t0 = std::chrono::steady_clock::now();
  auto got = p.conn.ReadLine(rt::Background(), 100, In(100ms));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(IsExactly(got.error(), ErrTimeout));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms);

  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  cancel();
  got = p.conn.ReadLine(ctx, 100);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), rt::Canceled));

  // Nothing read before was lost.
  Send(p.peer.Get(), "tial\n");
  got = p.conn.ReadLine(rt::Background(), 100, In(1000ms));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, "partial");
}

// A connection keeps what wakes its reads for the next wait on the same
// context: such a wait still ends when the context does, and a wait on
// another context afterwards is not ended by the first one's end.
TEST(Conn, ReadWaitsOnOneContextThenAnother) {
  Pair p = MakePair();
  auto [first, cancelFirst] = rt::WithCancel(rt::Background());
  for (int i = 0; i < 2; i++) {
    auto got = p.conn.ReadLine(first, 100, In(20ms));
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(IsExactly(got.error(), ErrTimeout));
  }
  std::thread canceller([c = cancelFirst] { c(); });
  auto got = p.conn.ReadLine(first, 100);
  canceller.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), rt::Canceled));

  auto [second, cancelSecond] = rt::WithCancel(rt::Background());
  got = p.conn.ReadLine(second, 100, In(50ms));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(IsExactly(got.error(), ErrTimeout));
  Send(p.peer.Get(), "line\n");
  got = p.conn.ReadLine(second, 100, In(5000ms));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, "line");
  cancelSecond();
}

// A read just after a write waits before it reads; an answer already
// there still wins over an ended context or a passed deadline, as when the
// read comes first, and with no answer the wait's outcome holds.
TEST(Conn, AReadAfterAWriteTakesAnAnswerAlreadyThere) {
  auto [ended, end] = rt::WithCancel(rt::Background());
  end();
  struct Case {
    const char* name;
    rt::ContextPtr ctx;
    Deadline deadline;
    bool answered;
    const char* want;  // the line, or the error
  };
  const Case cases[] = {
      {"ended context, answer there", ended, Forever(), true, "pong"},
      {"passed deadline, answer there", rt::Background(), In(-1ms), true, "pong"},
      {"ended context, no answer", ended, Forever(), false, "context canceled"},
      {"passed deadline, no answer", rt::Background(), In(-1ms), false, "i/o timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p = MakePair();
    ASSERT_TRUE(p.conn.WriteAll("ping\n").has_value());
    if (c.answered) Send(p.peer.Get(), "pong\n");
    auto got = p.conn.ReadLine(c.ctx, 100, c.deadline);
    EXPECT_EQ(got ? *got : got.error().Message(), c.want);
  }
}

// Reads of many connections can wait on one watch of a context: its end
// wakes them all.
TEST(Conn, ReadsOfManyConnectionsShareOneWatch) {
  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  auto watch = fs::CancelFd::Watch(ctx);
  ASSERT_TRUE(watch.has_value());
  Pair a = MakePair(), b = MakePair();
  a.conn.WatchReads(ctx, *watch);
  b.conn.WatchReads(ctx, *watch);
  // Reads that wait and time out register nothing of their own: the one
  // watch stays the context's only callback.
  EXPECT_EQ(a.conn.ReadLine(ctx, 100, In(-1ms)).error().Message(), "i/o timeout");
  EXPECT_EQ(b.conn.ReadLine(ctx, 100, In(-1ms)).error().Message(), "i/o timeout");
  EXPECT_EQ(rt::detail::CallbackCount(*ctx), 1u);
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(30ms);
    c();
  });
  auto gotA = a.conn.ReadLine(ctx, 100);
  auto gotB = b.conn.ReadLine(ctx, 100);
  canceller.join();
  ASSERT_FALSE(gotA.has_value());
  ASSERT_FALSE(gotB.has_value());
  EXPECT_TRUE(Is(gotA.error(), rt::Canceled));
  EXPECT_TRUE(Is(gotB.error(), rt::Canceled));
}

TEST(Conn, WriteAllDeadlineBreaksTheStream) {
  Pair p = MakePair();
  // The peer never reads: the socket buffers fill up.
  std::string lots(8 << 20, 'x');
  auto st = p.conn.WriteAll(lots, In(100ms));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(IsExactly(st.error(), ErrTimeout));
  // Part of it went out, so nothing after it can be told apart.
  st = p.conn.WriteAll("next\n", In(100ms));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(IsExactly(st.error(), ErrTimeout));

  // A closed peer is an error, not a SIGPIPE.
  Pair q = MakePair();
  q.peer.Close();
  st = q.conn.WriteAll("x\n");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "write: broken pipe");
}

}  // namespace
}  // namespace hv::net
