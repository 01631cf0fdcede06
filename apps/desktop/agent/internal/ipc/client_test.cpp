#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <functional>

#include "apps/desktop/agent/internal/ipc/test_support.h"
#include "base/rt/sync.h"
#include "testing/support/self_counts.h"

namespace hv::agentd::ipc {
namespace {

using namespace testsupport;
using wire::deskhost::HostProof;

const std::string kToken(64, 'c');
const std::string kNonce(32, 'b');

// One scripted connection on a socket of its own.
class Endpoint {
 public:
  explicit Endpoint(std::function<void(net::Conn&)> script) {
    dir_ = *fs::MkdirTemp("", "hv-ipc-end-");
    sock = dir_ + "/s.sock";
    listener_ = std::move(*net::Listen(sock, 0600));
    thread_ = std::thread([this, script] {
      auto c = net::Accept(listener_, rt::Background());
      if (c) script(*c);
    });
  }
  ~Endpoint() {
    thread_.join();
    listener_.Close();
    (void)fs::RemoveAll(dir_);
  }
  Result<std::unique_ptr<Client>> Connect(const std::string& token = kToken) {
    return Client::Connect(HV_TRY(Dial(rt::Background(), sock)), token);
  }
  std::string sock;

 private:
  std::string dir_;
  net::Listener listener_;
  std::thread thread_;
};

Status SendLine(net::Conn& c, const std::string& line) { return c.WriteAll(line + "\n", Steady::now() + 5s); }
Result<Message> ReadMsg(net::Conn& c) {
  std::string line = HV_TRY(c.ReadLine(rt::Background(), 1 << 20, Steady::now() + 10s));
  return json::Decode<Message>(line, json::Lenient());
}

// Hello, the client's proof, and then `answer` made from its cnonce.
void Handshake(net::Conn& c, const std::function<std::string(const std::string& cnonce)>& answer) {
  ASSERT_TRUE(SendLine(c, R"({"hello":{"v":2,"nonce":")" + kNonce + R"("}})"));
  auto auth = ReadMsg(c);
  ASSERT_TRUE(auth);
  EXPECT_EQ(auth->auth, wire::deskhost::Mac(kToken, kNonce));
  ASSERT_TRUE(SendLine(c, answer(auth->cnonce)));
}

std::string Proven(const std::string& cnonce) {
  return R"({"ok":true,"proof":")" + HostProof(kToken, kNonce, cnonce) + R"("})";
}

TEST(Connect, RefusedAnswers) {
  struct Case {
    const char* name;
    std::function<void(net::Conn&)> script;
    std::string want;
  };
  const Case cases[] = {
      {"version 1", [](net::Conn& c) { (void)SendLine(c, R"({"hello":{"v":1,"nonce":"x"}})"); },
       "ipc: daemon speaks v1, client v2"},
      {"no hello", [](net::Conn& c) { (void)SendLine(c, R"({"ok":true})"); }, "ipc: no hello from daemon"},
      {"auth", [](net::Conn& c) { Handshake(c, [](auto&) { return R"({"error":{"code":"auth","message":"x"}})"; }); },
       "ipc: daemon refused authentication"},
      {"busy", [](net::Conn& c) { Handshake(c, [](auto&) { return R"({"error":{"code":"busy","message":"x"}})"; }); },
       std::string(ErrBusy.Message())},
      {"ok without proof", [](net::Conn& c) { Handshake(c, [](auto&) { return R"({"ok":true})"; }); },
       std::string(ErrNotDaemon.Message())},
      {"ok with a wrong proof",
       [](net::Conn& c) {
         Handshake(c, [](const std::string& cn) {
           // The first hex digit of the proof, changed (it may be "0" already).
           std::string line = Proven(cn);
           line[20] = line[20] == '0' ? '1' : '0';
           return line;
         });
       },
       std::string(ErrNotDaemon.Message())},
  };
  for (const Case& k : cases) {
    std::atomic<bool> sawClose{false};
    {
      Endpoint e([&](net::Conn& c) {
        k.script(c);
        // Every failure closes the connection.
        auto rest = c.ReadLine(rt::Background(), 1 << 20, Steady::now() + 10s);
        sawClose = !rest && IsExactly(rest.error(), net::ErrEOF);
      });
      auto c = e.Connect();
      ASSERT_FALSE(c) << k.name;
      EXPECT_EQ(c.error().Message(), k.want) << k.name;
    }
    EXPECT_TRUE(sawClose) << k.name;
  }
}

// A daemon that closes a handshake (to make room for others) has not
// refused the token: the client says the connection closed, whether the
// daemon had read its proof or closed with it unread.
TEST(Connect, AHandshakeTheDaemonClosesReadsAsClosed) {
  struct Case {
    const char* name;
    std::function<void(net::Conn&)> script;
  };
  const Case cases[] = {
      {"proof read",
       [](net::Conn& c) {
         ASSERT_TRUE(SendLine(c, R"({"hello":{"v":2,"nonce":")" + kNonce + R"("}})"));
         ASSERT_TRUE(ReadMsg(c));
         ::shutdown(c.Fd(), SHUT_RDWR);
       }},
      {"proof unread",
       [](net::Conn& c) {
         ASSERT_TRUE(SendLine(c, R"({"hello":{"v":2,"nonce":")" + kNonce + R"("}})"));
         pollfd proof{c.Fd(), POLLIN, 0};
         ASSERT_EQ(::poll(&proof, 1, 10'000), 1);
         net::Conn gone = std::move(c);  // closed with the proof in its queue
       }},
  };
  for (const Case& k : cases) {
    Endpoint e(k.script);
    auto c = e.Connect();
    ASSERT_FALSE(c) << k.name;
    EXPECT_TRUE(IsExactly(c.error(), ErrConnectionClosed)) << k.name << ": " << c.error().Message();
    EXPECT_EQ(c.error().Message(), "ipc: connection closed") << k.name;
  }
}

TEST(Call, RepliesMatchedByIdInAnyOrder) {
  Endpoint e([](net::Conn& c) {
    Handshake(c, Proven);
    auto a = ReadMsg(c);
    auto b = ReadMsg(c);
    ASSERT_TRUE(a && b);
    // An event first, carrying an id, then the answers in reverse order.
    (void)SendLine(c, R"({"event":"status","id":)" + std::to_string(a->id) + R"(,"data":{}})");
    (void)SendLine(c, R"({"id":)" + std::to_string(b->id) + R"(,"result":)" + b->params.bytes + "}");
    (void)SendLine(c, R"({"id":)" + std::to_string(a->id) + R"(,"result":)" + a->params.bytes + "}");
    (void)ReadMsg(c);
  });
  auto client = e.Connect();
  ASSERT_TRUE(client) << client.error().Message();
  json::Value r1, r2;
  Status s1, s2;
  std::thread t1([&] { s1 = (*client)->Call(rt::Background(), "echo", json::Value::String("one"), &r1); });
  std::thread t2([&] { s2 = (*client)->Call(rt::Background(), "echo", json::Value::String("two"), &r2); });
  t1.join();
  t2.join();
  ASSERT_TRUE(s1 && s2);
  EXPECT_EQ(r1.Text(), "one");
  EXPECT_EQ(r2.Text(), "two");
  (void)(*client)->Close();
}

TEST(Call, LateReplyDiscardedAndClosedConnection) {
  rt::Event release;
  ServerOptions opts;
  opts.handler = [&](const rt::ContextPtr& ctx, const Peer& p, const std::string& m, std::string_view params) {
    if (m == "slow") {
      release.Wait();
      return Result<json::Value>(json::Value::String("late"));
    }
    return Echo(ctx, p, m, params);
  };
  Harness h(opts);
  auto c = h.Connect(h.ownerToken);
  ASSERT_TRUE(c);
  auto [ctx, cancel] = rt::WithTimeout(rt::Background(), 100ms);
  auto st = (*c)->Call(ctx, "slow");
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsExactly(st.error(), rt::DeadlineExceeded));
  release.Set();
  json::Value out;
  ASSERT_TRUE((*c)->Call(rt::Background(), "echo", json::Value::String("mine"), &out));
  EXPECT_EQ(out.Text(), "mine");
  // A coded error reply comes back as the IPC error.
  auto failed = (*c)->Call(rt::Background(), "fail");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "not_found: no such thing");
  ASSERT_NE(As<IPCError>(failed.error()), nullptr);

  // The daemon goes away: waiting and later calls end with the reader's error.
  h.server.reset();
  auto after = (*c)->Call(rt::Background(), "echo", json::Value::String("x"));
  ASSERT_FALSE(after);
}

// A client reads in a task of its own only when it was given hooks for
// events; without, its calls read their replies themselves.
TEST(Call, ReaderTaskOnlyForHooks) {
  struct Case {
    const char* name;
    ClientHooks hooks;
    size_t more;  // threads the client adds
  };
  const Case cases[] = {
      {"no hooks", {}, 0},
      {"events", {.event = [](const Message&) {}}, 1},
      {"closed", {.closed = [] {}}, 1},
  };
  for (const Case& k : cases) {
    Endpoint e([](net::Conn& c) {
      Handshake(c, Proven);
      auto req = ReadMsg(c);
      if (req) (void)SendLine(c, R"({"id":)" + std::to_string(req->id) + R"(,"result":"done"})");
      (void)ReadMsg(c);  // until the client closes
    });
    const size_t before = hv::testsupport::ThreadCount();
    auto client = Client::Connect(*Dial(rt::Background(), e.sock), kToken, k.hooks);
    ASSERT_TRUE(client) << k.name;
    EXPECT_EQ(hv::testsupport::ThreadCount(), before + k.more) << k.name;
    json::Value out;
    ASSERT_TRUE((*client)->Call(rt::Background(), "x", &out)) << k.name;
    EXPECT_EQ(out.Text(), "done") << k.name;
    (void)(*client)->Close();
  }
}

// Without a reader task, a call whose context ends stops reading, and a
// call still waiting reads on and gets its reply.
TEST(Call, ReadingPassesOnWhenTheReadingCallGivesUp) {
  rt::Event firstSent, bothSent, firstGaveUp;
  Endpoint e([&](net::Conn& c) {
    Handshake(c, Proven);
    auto a = ReadMsg(c);
    firstSent.Set();
    auto b = ReadMsg(c);
    bothSent.Set();
    if (!a || !b || !firstGaveUp.WaitFor(10s)) return;
    (void)SendLine(c, R"({"id":)" + std::to_string(b->id) + R"(,"result":"second"})");
    (void)ReadMsg(c);
  });
  auto client = e.Connect();
  ASSERT_TRUE(client) << client.error().Message();
  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  Status first;
  std::thread t1([&, c = ctx] {
    first = (*client)->Call(c, "first");
    firstGaveUp.Set();
  });
  // Started once the first call has sent, so that it is most likely the
  // one reading.
  EXPECT_TRUE(firstSent.WaitFor(10s));
  json::Value out;
  Status second;
  std::thread t2([&] { second = (*client)->Call(rt::Background(), "second", &out); });
  EXPECT_TRUE(bothSent.WaitFor(10s));
  cancel();
  t1.join();
  t2.join();
  ASSERT_FALSE(first);
  EXPECT_TRUE(IsExactly(first.error(), rt::Canceled));
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(out.Text(), "second");
  (void)(*client)->Close();
}

// Close ends a waiting call with the connection's error, not a
// context's, whether the call reads itself or a reader task reads.
TEST(Call, CloseEndsAWaitingCall) {
  const ClientHooks hooks[] = {{}, {.closed = [] {}}};
  for (const ClientHooks& h : hooks) {
    rt::Event sent;
    Endpoint e([&](net::Conn& c) {
      Handshake(c, Proven);
      (void)ReadMsg(c);
      sent.Set();
      (void)ReadMsg(c);  // never answers; ends when the client closes
    });
    auto client = Client::Connect(*Dial(rt::Background(), e.sock), kToken, h);
    ASSERT_TRUE(client) << client.error().Message();
    Status st;
    std::thread caller([&] { st = (*client)->Call(rt::Background(), "never"); });
    EXPECT_TRUE(sent.WaitFor(10s));
    (void)(*client)->Close();
    caller.join();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "ipc: connection closed") << (h.closed ? "reader task" : "no task");
  }
}

TEST(Dial, FailsAtOnceWithoutSocketAndKnowsAFullQueue) {
  const auto start = Steady::now();
  auto missing = Dial(rt::Background(), "/nonexistent-hv/agentd.sock");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(fs::IsNotExist(missing.error()));
  EXPECT_LT(Steady::now() - start, 1s);

  struct Case {
    Error err;
    std::string os;
    bool full;
  };
  const Case cases[] = {
      {Errorf("dial unix x: %w", Errorf("connect: %w", net::ErrTimeout)), "linux", true},
      {Errorf("dial unix x: %w", fs::SysError("connect", ECONNREFUSED)), "linux", false},
      {Errorf("dial unix x: %w", fs::SysError("connect", ECONNREFUSED)), "darwin", true},
      {Errorf("dial unix x: %w", fs::SysError("connect", ENOENT)), "darwin", false},
  };
  for (const Case& c : cases) EXPECT_EQ(QueueFull(c.err, c.os), c.full) << c.err.Message() << " " << c.os;
}

}  // namespace
}  // namespace hv::agentd::ipc
