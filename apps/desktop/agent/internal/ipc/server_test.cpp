/*
 * Exercises socket setup, token files, the handshake, requests and the agents' limit, using
 * temporary folders and a server inside the test process. Harness::Connect yields a Client that
 * has already authenticated, while RawPeer sends literal lines, so malformed input and exact
 * answers can be checked. Because both ends share one process, expected log lines carry getpid()
 * and a test can read server state such as Subscribers directly. What the server does in its own
 * time, such as noticing a closed peer, is polled against a deadline rather than asserted at once.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <cstring>
#include <future>
#include <unistd.h>

#include "apps/desktop/agent/internal/ipc/test_support.h"
#include "base/fs/path.h"

namespace hv::agentd::ipc {
namespace {

using namespace testsupport;

// A failed call comes back as text starting with "error: ", so a role comparison fails with the
// cause in its output. A successful whoami answer must hold a "role" key, since the result of Find
// is used unchecked.
std::string RoleOf(Client& c) {
  json::Value out;
  auto st = c.Call(rt::Background(), "whoami", &out);
  if (!st) return "error: " + st.error().Message();
  return std::string(out.Find("role")->Text());
}

TEST(Listen, FolderSocketAndWhatIsThere) {
  auto dir = *fs::MkdirTemp("", "hv-ipc-listen-");
  // Neither a nor b exists yet, so Listen has to create both levels before it can bind.
  const std::string sock = dir + "/a/b/agentd.sock";
  {
    auto l = Listen(sock);
    ASSERT_TRUE(l) << l.error().Message();
    EXPECT_EQ(fs::Lstat(dir + "/a/b")->Perm(), 0700u);
    EXPECT_EQ(fs::Lstat(sock)->Perm(), 0600u);
    // A second daemon finds the first answering; the first keeps its socket.
    auto second = Listen(sock);
    ASSERT_FALSE(second);
    EXPECT_TRUE(IsExactly(second.error(), ErrAlreadyRunning));
    EXPECT_TRUE(fs::Exists(sock));
    // The connection completes from the listener's queue, without an Accept. It shows that the
    // second Listen's probe left the first listener working.
    EXPECT_TRUE(net::Connect(sock, 1s));
  }
  // A socket file nobody listens on is replaced.
  {
    // Bound but never listening: closing the descriptor leaves the file behind, and a connect to
    // it is refused at once. ClearStale reads that as a dead daemon, unlike a timeout, which
    // counts as alive.
    fs::Fd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // The strict comparison keeps one byte of the zeroed sun_path free after the copied name, so
    // the path stays terminated.
    ASSERT_LT(sock.size(), sizeof sa.sun_path);
    std::memcpy(sa.sun_path, sock.data(), sock.size());
    // bind fails if the path exists, so this also depends on the first listener's socket file
    // being gone once its scope has ended.
    ASSERT_EQ(::bind(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  }
  ASSERT_TRUE(fs::Lstat(sock));
  auto replaced = Listen(sock);
  ASSERT_TRUE(replaced) << replaced.error().Message();
  EXPECT_TRUE(net::Connect(sock, 1s));

  // Nor is a datagram socket left at the path.
  ASSERT_TRUE(replaced->Fd() >= 0);
  replaced->Close();
  {
    fs::Fd fd(::socket(AF_UNIX, SOCK_DGRAM, 0));
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, sock.data(), sock.size());
    ASSERT_EQ(::bind(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    // The datagram socket is still open here, yet a stream connect to it fails with an error other
    // than a timeout, so its file is unlinked and replaced.
    auto overDatagram = Listen(sock);
    ASSERT_TRUE(overDatagram) << overDatagram.error().Message();
    EXPECT_TRUE(net::Connect(sock, 1s));
  }

  ASSERT_TRUE(fs::WriteFileAtomic(dir + "/plain", "x", 0600));
  // ClearStale unlinks nothing but sockets. A regular file at the path makes Listen fail and stays
  // where it is.
  EXPECT_EQ(Listen(dir + "/plain").error().Message(), "ipc: " + dir + "/plain exists and is not a socket");
  ASSERT_EQ(::symlink((dir + "/a").c_str(), (dir + "/link").c_str()), 0);
  // The link points to a folder that would pass, but CheckPrivateDir uses lstat and so judges the
  // link itself.
  EXPECT_EQ(Listen(dir + "/link/x.sock").error().Message(), "ipc: " + dir + "/link is not a plain directory");
  ASSERT_EQ(::chmod((dir + "/a").c_str(), 0755), 0);
  ASSERT_TRUE(Listen(dir + "/a/y.sock"));
  // An existing folder with a looser mode is not refused when this user owns it: CheckPrivateDir
  // tightens 0755 to 0700.
  EXPECT_EQ(fs::Lstat(dir + "/a")->Perm(), 0700u);
  (void)fs::RemoveAll(dir);
}

TEST(Tokens, WrittenPrivateAndReadTrimmed) {
  auto dir = *fs::MkdirTemp("", "hv-ipc-token-");
  auto token = NewToken(dir + "/ipc.token");
  ASSERT_TRUE(token);
  // NewToken asks for 32 random bytes, and each becomes two hex digits.
  EXPECT_EQ(token->size(), 64u);
  EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(fs::Lstat(dir + "/ipc.token")->Perm(), 0600u);
  // A second call writes over the same path with a fresh token, so a reader holding the earlier
  // one no longer matches the file.
  EXPECT_NE(*NewToken(dir + "/ipc.token"), *token);
  ASSERT_TRUE(fs::WriteFileAtomic(dir + "/t", "  abc\n", 0600));
  EXPECT_EQ(*ReadToken(dir + "/t"), "abc");
  EXPECT_EQ(ReadToken(dir + "/missing").error().Message(),
            "ipc: read token: open " + dir + "/missing: no such file or directory");
  (void)fs::RemoveAll(dir);
}

// What stands at the token's path is read as a secret: not followed, never
// waited for, never grown into memory.
TEST(Tokens, ReadOnlyFromAPlainFile) {
  auto dir = *fs::MkdirTemp("", "hv-ipc-token-");
  ASSERT_TRUE(fs::WriteFileAtomic(dir + "/real", std::string(64, 'a'), 0600));
  // 5000 bytes is over the 4096 that ReadToken allows, so the read must fail rather than return a
  // shortened token.
  ASSERT_TRUE(fs::WriteFileAtomic(dir + "/big", std::string(5000, 'a'), 0600));
  ASSERT_EQ(::symlink((dir + "/real").c_str(), (dir + "/link").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/zero", (dir + "/zero").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
  // On Linux, opening a FIFO with O_RDWR does not wait for another end. Holding it open means a
  // reader would find neither data nor end of file, so a ReadToken that waited would hang the
  // test.
  fs::Fd writer(::open((dir + "/fifo").c_str(), O_RDWR | O_CLOEXEC));  // present, silent
  ASSERT_TRUE(writer.Valid());
  for (const char* name : {"link", "zero", "fifo", "big"}) {
    auto token = ReadToken(dir + "/" + name);
    ASSERT_FALSE(token) << name;
    // Only the prefix is compared, through rfind at position 0, because the cause after it differs
    // from one name to the next.
    EXPECT_EQ(token.error().Message().rfind("ipc: read token: ", 0), 0u) << token.error().Message();
  }
  (void)fs::RemoveAll(dir);
}

TEST(Handshake, Roles) {
  bool ownerCheckPasses = true;
  ServerOptions opts;
  opts.verifyOwner = [&](const net::Conn&, const Peer& p) -> Status {
    // The owner check runs before a role is assigned, so the callback must not rely on p.role.
    EXPECT_EQ(p.role, Role::None);
    if (ownerCheckPasses) return Ok();
    return hv::New("ownerid: not the Havelo desktop app: testing");
  };
  Harness h(opts);

  auto owner = h.Connect(h.ownerToken);
  ASSERT_TRUE(owner) << owner.error().Message();
  EXPECT_EQ(RoleOf(**owner), "owner");
  auto agent = h.Connect(h.agentToken);
  ASSERT_TRUE(agent);
  EXPECT_EQ(RoleOf(**agent), "agent");

  // The command line proves the owner token but is not the application:
  // its proof still checks out (Connect verified it), its role is user.
  ownerCheckPasses = false;
  auto user = h.Connect(h.ownerToken);
  ASSERT_TRUE(user) << user.error().Message();
  EXPECT_EQ(RoleOf(**user), "user");
  EXPECT_TRUE(h.AwaitLog(Sprintf("ipc: pid %d proved the owner token but is not the desktop app "
                                 "(ownerid: not the Havelo desktop app: testing): user role only",
                                 ::getpid())));

  auto wrong = h.Connect(std::string(64, '0'));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "ipc: daemon refused authentication");
  EXPECT_TRUE(h.AwaitLog(Sprintf("ipc: authentication failed for pid %d", ::getpid())));
}

TEST(Handshake, RefusedForms) {
  Harness h;
  struct Case {
    const char* name;
    std::string cnonce;
    bool ok;
  };
  const Case cases[] = {
      {"lower-case hex", std::string(32, 'f'), true},
      {"upper-case hex", std::string(32, 'F'), false},
      {"31 digits", std::string(31, 'a'), false},
      {"33 digits", std::string(33, 'a'), false},
      {"not hex", std::string(31, 'a') + "g", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    // Each case dials anew because a refusal ends the connection. The token is the right one
    // throughout, so the form of the client's nonce alone decides: exactly 32 lower-case hex
    // digits pass.
    RawPeer p = RawPeer::Dial(h.sock);
    auto answer = p.Handshake(h.ownerToken, c.cnonce);
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(answer->ok, c.ok) << c.name;
    if (!c.ok) {
      ASSERT_TRUE(answer->error) << c.name;
      EXPECT_EQ(answer->error->code, "auth");
      EXPECT_EQ(answer->error->message, "authentication failed");
      EXPECT_EQ(answer->id, 0u);
      EXPECT_TRUE(IsExactly(p.Read().error(), net::ErrEOF)) << c.name;
    }
  }
}

TEST(Handshake, NoTokensNobodyAuthenticates) {
  // With fillTokens false, a handshake must end in the same "auth" answer whichever of the three
  // tokens the client uses.
  Harness h({}, /*fillTokens=*/false);
  for (const std::string& token : {std::string(""), h.ownerToken, h.agentToken}) {
    RawPeer p = RawPeer::Dial(h.sock);
    auto answer = p.Handshake(token);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->ok);
    ASSERT_TRUE(answer->error);
    EXPECT_EQ(answer->error->code, "auth");
  }
}

TEST(Handshake, SilentPeerClosedAfterFiveSeconds) {
  Harness h;
  RawPeer p = RawPeer::Dial(h.sock);
  // The server speaks first. The peer takes that line, then stays silent to let the handshake
  // limit run out.
  ASSERT_TRUE(p.Read());
  const auto start = Steady::now();
  auto next = p.Read(30s);
  const auto took = Steady::now() - start;
  ASSERT_FALSE(next);
  EXPECT_TRUE(IsExactly(next.error(), net::ErrEOF));
  // The clock here starts after the first line was read, a little later than the server's may
  // have, so the lower bound sits under five seconds. The upper one leaves room for a slow machine
  // but stays below the 30s read limit.
  EXPECT_GE(took, 4500ms);
  EXPECT_LT(took, 20s);
}

TEST(Requests, MalformedSubscribeAndErrors) {
  Harness h;
  RawPeer p = RawPeer::Dial(h.sock);
  ASSERT_TRUE(p.Handshake(h.ownerToken)->ok);
  struct Case {
    const char* send;
    const char* want;
  };
  // A request id is repeated in the error when it could be read and is not zero; otherwise the
  // answer has no id. Keys match in any case, as "ID" and "Method" show, and "<" comes back
  // escaped.
  const Case cases[] = {
      {R"({"id":0,"method":"echo"})", R"({"error":{"code":"bad_request","message":"malformed request"}})"},
      {R"({"id":4})", R"({"id":4,"error":{"code":"bad_request","message":"malformed request"}})"},
      {R"({"id":5,"method":7})", R"({"id":5,"error":{"code":"bad_request","message":"malformed request"}})"},
      {"not json", R"({"error":{"code":"bad_request","message":"malformed request"}})"},
      {R"({"ID":6,"Method":"echo","params":{"a":[1,"<"]}})", R"({"id":6,"result":{"a":[1,"\u003c"]}})"},
      {R"({"id":7,"method":"fail"})", R"({"id":7,"error":{"code":"not_found","message":"no such thing"}})"},
      {R"({"id":8,"method":"boom"})", R"({"id":8,"error":{"code":"internal","message":"plain failure"}})"},
      {R"({"id":9,"method":"subscribe","params":{"role":"indicator"}})", R"({"id":9,"result":{"subscribed":true}})"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(p.Send(c.send));
    // Reads the raw line instead of a decoded message, so key order and escaping are compared too.
    auto line = p.c.ReadLine(rt::Background(), 1 << 20, Steady::now() + 10s);
    ASSERT_TRUE(line) << c.send;
    EXPECT_EQ(*line, c.want) << c.send;
  }
  EXPECT_EQ(h.server->Subscribers("indicator"), 1);
  EXPECT_EQ(h.server->Subscribers(""), 1);
  EXPECT_EQ(h.server->Subscribers("other"), 0);
  // Params that do not decode (the second key matches "role" in any case)
  // leave the role empty; a second subscribe replaces the first's role.
  ASSERT_TRUE(p.Send(R"({"id":10,"method":"subscribe","params":{"role":"indicator","ROLE":5}})"));
  EXPECT_EQ(json::Encode(*p.Read()), R"({"id":10,"result":{"subscribed":true}})");
  EXPECT_EQ(h.server->Subscribers("indicator"), 0);
  EXPECT_EQ(h.server->Subscribers(""), 1);
  ASSERT_TRUE(p.Send(R"({"id":11,"method":"subscribe","params":{"role":"indicator"}})"));
  EXPECT_EQ(json::Encode(*p.Read()), R"({"id":11,"result":{"subscribed":true}})");

  // Events reach the subscriber between answers, never for others.
  auto agent = RawPeer::Dial(h.sock);
  ASSERT_TRUE(agent.Handshake(h.agentToken)->ok);
  ASSERT_TRUE(agent.Send(R"({"id":1,"method":"subscribe"})"));
  EXPECT_EQ(json::Encode(*agent.Read()),
            R"({"id":1,"error":{"code":"forbidden","message":"subscribe is not available to this connection"}})");
  json::Value snapshot = json::Value::Object();
  snapshot.Set("paused", json::Value::Bool(true));
  h.server->Broadcast("status", snapshot);
  EXPECT_EQ(json::Encode(*p.Read()), R"({"event":"status","data":{"paused":true}})");
  // {"event":"big","data":"..."}: an event line the reader could not take
  // is skipped, and the subscriber stays.
  const size_t overhead = std::string(R"({"event":"big","data":""})").size();
  // The overhead is 25 bytes, so 65511 letters make a text of 65536, which BroadcastRaw drops, and
  // the 65510 of the next call make 65535, which it sends.
  h.server->Broadcast("big", json::Value::String(std::string(65536 - overhead, 'z')));
  h.server->Broadcast("big", json::Value::String(std::string(65535 - overhead, 'z')));
  auto fits = p.Read();
  ASSERT_TRUE(fits);
  // The length tells the two events apart: had the longer one been sent, it would have been read
  // first.
  EXPECT_EQ(json::Encode(*fits).size(), 65535u);
  ASSERT_TRUE(agent.Send(R"({"id":2,"method":"echo","params":3})"));
  // An event sent to the agent would have been queued ahead of this answer, so reading the echo
  // next proves that none was.
  EXPECT_EQ(json::Encode(*agent.Read()), R"({"id":2,"result":3})");

  p.c.Close();
  const auto until = Steady::now() + 10s;
  while (h.server->Subscribers("") != 0 && Steady::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(h.server->Subscribers("indicator"), 0);
}

// What a handler asks to run after its answer runs once the answer was
// written (the answer is waiting at the peer when the action runs) or
// could not be (the peer gone); outside a handler it runs at once.
TEST(Requests, AfterAnswerRunsOnceTheAnswerWasWrittenOrFailed) {
  // Declared before the harness, so these are destroyed after it: the handler and its actions use
  // them by reference.
  std::promise<void> startedP, goneP, lostP;
  std::promise<bool> writtenP;
  std::shared_future<void> gone = goneP.get_future().share();
  std::atomic<int> peerFd{-1};
  ServerOptions opts;
  opts.handler = [&](const rt::ContextPtr&, const Peer&, const std::string& method,
                     std::string_view) -> Result<json::Value> {
    if (method == "written") {
      AfterAnswer([&] {
        // A zero timeout makes poll report only what has already arrived, so it returns 1 only if
        // the answer was written before this action ran.
        pollfd answer{peerFd.load(), POLLIN, 0};
        writtenP.set_value(::poll(&answer, 1, 0) == 1);
      });
      return json::Value::String("ok");
    }
    startedP.set_value();
    (void)gone.wait_for(30s);
    AfterAnswer([&] { lostP.set_value(); });
    return json::Value::String("late");
  };
  Harness h(opts);

  RawPeer p = RawPeer::Dial(h.sock);
  ASSERT_TRUE(p.Handshake(h.ownerToken)->ok);
  // Must be set before the request goes out, since the action polls this descriptor while the
  // server answers.
  peerFd = p.c.Fd();
  auto written = writtenP.get_future();
  ASSERT_TRUE(p.Send(R"({"id":1,"method":"written"})"));
  // Waiting for the action before reading matters: an earlier Read could take the answer away and
  // leave poll with nothing to see.
  EXPECT_TRUE(written.get());
  auto answer = p.Read();
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_EQ(json::Encode(*answer), R"({"id":1,"result":"ok"})");

  RawPeer q = RawPeer::Dial(h.sock);
  ASSERT_TRUE(q.Handshake(h.ownerToken)->ok);
  ASSERT_TRUE(q.Send(R"({"id":2,"method":"lost"})"));
  // The peer closes only once the handler is running, and the handler is released only after the
  // close. That order makes the answer meet a connection that is already gone.
  ASSERT_EQ(startedP.get_future().wait_for(30s), std::future_status::ready);
  q.c.Close();
  goneP.set_value();
  EXPECT_EQ(lostP.get_future().wait_for(30s), std::future_status::ready);

  bool ran = false;
  AfterAnswer([&ran] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(Requests, LineLimits) {
  Harness h;
  auto c = h.Connect(h.ownerToken);
  ASSERT_TRUE(c);
  // {"id":N,"result":"xx..."}: the text is 19 bytes plus the id's digits
  // plus n.
  auto big = [&](size_t textLen, uint64_t id) {
    json::Value p = json::Value::Object();
    // The id counts only through its digits: for a text of 65535 and id 1, n is 65535 - 19 - 1 =
    // 65515.
    p.Set("n", json::Value::Uint(textLen - 19 - std::to_string(id).size()));
    json::Value out;
    return (*c)->Call(rt::Background(), "big", p, &out);
  };
  EXPECT_TRUE(big(65535, 1));
  // One byte more would not fit the reader's line: not written, and the
  // request is answered with an error instead; the connection stays.
  auto tooBig = big(65536, 2);
  ASSERT_FALSE(tooBig);
  EXPECT_EQ(tooBig.error().Message(), "internal: ipc: message too large");
  EXPECT_TRUE(big(65535, 3));

  // The client refuses such a request itself: {"id":N,"method":"echo","params":"..."}
  auto c2 = h.Connect(h.ownerToken);
  ASSERT_TRUE(c2);
  const size_t overhead = std::string(R"({"id":1,"method":"echo","params":""})").size();
  json::Value out;
  // The overhead is 36 bytes, so 65499 letters fill the request to exactly 65535. The echoed
  // answer has a shorter frame and fits as well.
  EXPECT_TRUE((*c2)->Call(rt::Background(), "echo", json::Value::String(std::string(65535 - overhead, 'y')), &out));
  EXPECT_EQ(out.Text().size(), 65535 - overhead);
  auto refused = (*c2)->Call(rt::Background(), "echo", json::Value::String(std::string(65536 - overhead - 0, 'y')));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "ipc: request too large");
  // The oversized request was refused before anything was written, so the stream is still in step
  // and the same client can go on.
  EXPECT_TRUE((*c2)->Call(rt::Background(), "echo", json::Value::String("still usable")));
}

TEST(Requests, AgentIdleClosedOwnerNot) {
  ServerOptions opts;
  opts.agentIdle = 300ms;
  Harness h(opts);
  RawPeer agent = RawPeer::Dial(h.sock);
  ASSERT_TRUE(agent.Handshake(h.agentToken)->ok);
  RawPeer owner = RawPeer::Dial(h.sock);
  ASSERT_TRUE(owner.Handshake(h.ownerToken)->ok);
  EXPECT_TRUE(IsExactly(agent.Read(20s).error(), net::ErrEOF));
  // Idle longer than an agent may be.
  std::this_thread::sleep_for(600ms);
  ASSERT_TRUE(owner.Send(R"({"id":1,"method":"echo","params":1})"));
  EXPECT_EQ(json::Encode(*owner.Read()), R"({"id":1,"result":1})");
}

TEST(Admission, FifthAgentBusyUntilOneLeaves) {
  Harness h;
  std::vector<std::unique_ptr<Client>> agents;
  // Four is the default maxAgentConns set in WithDefaults, so this loop must follow if that
  // default changes. The vector keeps the clients alive, and with them their places.
  for (int i = 0; i < 4; i++) {
    auto c = h.Connect(h.agentToken);
    ASSERT_TRUE(c) << c.error().Message();
    agents.push_back(std::move(*c));
  }
  auto fifth = h.Connect(h.agentToken);
  ASSERT_FALSE(fifth);
  EXPECT_TRUE(IsExactly(fifth.error(), ErrBusy));
  EXPECT_TRUE(h.AwaitLog(
      Sprintf("ipc: refused an agent connection from pid %d: agent connection limit reached", ::getpid())));
  // The owner is not held back by the agents' limit.
  EXPECT_TRUE(h.Connect(h.ownerToken));
  // Destroying the client closes its connection, but the server frees the place only when it
  // notices, so the next connects may still be told busy.
  agents.pop_back();
  const auto until = Steady::now() + 10s;
  // Starting from ErrBusy makes the loop try at least once, and leaves a failure for the final
  // check if no place comes free in time.
  Result<std::unique_ptr<Client>> again = ErrBusy;
  while (!again && Steady::now() < until) {
    again = h.Connect(h.agentToken);
    if (!again) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(again);
}

}  // namespace
}  // namespace hv::agentd::ipc
