#include "tools/havelo-machine/internal/localctl/localctl.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <netinet/tcp.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs/fd.h"
#include "base/fs/fs.h"
#include "base/fs/path.h"
#include "base/http/test_server.h"
#include "base/net/sockdiag.h"
#include "base/proc/proc.h"
#include "testing/support/kept_child.h"
#include "testing/support/other_users_listener.h"
#include "testing/support/loopback_socket.h"
#include "testing/support/refuse_sockdiag.h"
#include "testing/support/self_counts.h"
#include "testing/support/temp_dir.h"
#include "base/rt/sync.h"
#include "base/rt/thread.h"
#include "tools/havelo-machine/internal/localctl/internal.h"

namespace hv::machine::localctl {
namespace {

using Clock = std::chrono::steady_clock;

// Our programs ignore SIGPIPE; so do these tests, which close sockets the
// server still writes to.
const bool kSigpipeIgnored = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();

// ---- A raw HTTP client --------------------------------------------------

int Connect(int port, int rcvbuf = 0) { return testsupport::ConnectLoopback(port, rcvbuf); }

bool SendAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Reads what arrives within `wait`; empty at the end of the stream or when
// nothing came.
std::string ReadSome(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return "";
  char buf[65536];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// True when the peer closed the connection within `wait`.
bool ClosedWithin(int fd, std::chrono::milliseconds wait) {
  auto until = Clock::now() + wait;
  while (Clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    char buf[4096];
    if (::recv(fd, buf, sizeof buf, 0) <= 0) return true;
  }
  return false;
}

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

// Splits the head of an answer from what follows it.
bool ParseHead(const std::string& text, Reply& out, std::string& rest) {
  size_t end = text.find("\r\n\r\n");
  if (end == std::string::npos || text.compare(0, 9, "HTTP/1.1 ") != 0) return false;
  out.status = std::atoi(text.c_str() + 9);
  size_t pos = text.find("\r\n") + 2;
  while (pos < end) {
    size_t eol = text.find("\r\n", pos);
    std::string line = text.substr(pos, eol - pos);
    size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    pos = eol + 2;
  }
  rest = text.substr(end + 4);
  return true;
}

// Takes whole chunks of a chunked body off the front of `raw`.
std::string Dechunk(std::string& raw) {
  std::string out;
  for (;;) {
    size_t eol = raw.find("\r\n");
    if (eol == std::string::npos) break;
    size_t len = std::stoul(raw.substr(0, eol), nullptr, 16);
    if (raw.size() < eol + 2 + len + 2) break;
    out += raw.substr(eol + 2, len);
    raw.erase(0, eol + 2 + len + 2);
    if (len == 0) break;
  }
  return out;
}

// One request on its own connection; the server closes it after answering.
Reply Exchange(int port, const std::string& request) {
  Reply r;
  fs::Fd fd(Connect(port));
  if (!fd || !SendAll(fd.Get(), request)) return r;
  std::string text;
  // The server ends the connection after its answer; the silence limit
  // only guards a hang.
  for (;;) {
    std::string part = ReadSome(fd.Get(), std::chrono::seconds(30));
    if (part.empty()) break;
    text += part;
  }
  fd.Close();
  std::string rest;
  if (!ParseHead(text, r, rest)) return r;
  r.body = r.headers["transfer-encoding"] == "chunked" ? Dechunk(rest) : rest;
  return r;
}

std::string Request(const std::string& method, const std::string& path,
                    const std::vector<std::string>& headers, const std::string& body = "",
                    bool withLength = true) {
  std::string out = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& h : headers) out += h + "\r\n";
  if (withLength && (!body.empty() || method == "POST")) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return out + "\r\n" + body;
}

// An open event stream read through its chunks.
class EventReader {
 public:
  EventReader(int port, const std::string& secret, int rcvbuf = 0) {
    fd_.Reset(Connect(port, rcvbuf));
    if (!fd_ || !SendAll(fd_.Get(), Request("GET", "/v1/events", {"x-havelo-local-secret: " + secret}))) return;
    std::string text;
    auto until = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < until) {
      text += ReadSome(fd_.Get(), std::chrono::milliseconds(100));
      std::string rest;
      if (ParseHead(text, head_, rest)) {
        raw_ = rest;
        return;
      }
    }
  }
  ~EventReader() { Close(); }
  void Close() { fd_.Close(); }
  int Fd() const { return fd_.Get(); }
  const Reply& Head() const { return head_; }

  // The body of an answer that gives its length (a refusal), read whole.
  std::string Body() {
    const size_t want = std::stoul(head_.headers.at("content-length"));
    for (std::string part; raw_.size() < want && !(part = ReadSome(fd_.Get(), std::chrono::seconds(30))).empty();) {
      raw_ += part;
    }
    return raw_;
  }

  // The next "event: ... \n\n" or ": keepalive\n\n" block, or "" when none
  // came within `wait`.
  std::string Next(std::chrono::milliseconds wait = std::chrono::seconds(30)) {
    auto until = Clock::now() + wait;
    for (;;) {
      text_ += Dechunk(raw_);
      size_t end = text_.find("\n\n");
      if (end != std::string::npos) {
        std::string block = text_.substr(0, end + 2);
        text_.erase(0, end + 2);
        return block;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) return "";
      std::string part = ReadSome(fd_.Get(), left);
      if (part.empty()) return "";
      raw_ += part;
    }
  }

 private:
  fs::Fd fd_;
  Reply head_;
  std::string raw_;   // chunked bytes not yet decoded
  std::string text_;  // decoded bytes not yet returned
};

// ---- The server under test ------------------------------------------------

// Holds the handlers that pass through it while it is shut, and counts
// them, so that a test can fill the server with requests in progress.
class Gate {
 public:
  void Pass() {
    std::unique_lock<std::mutex> lock(mu_);
    if (open_) return;
    inside_++;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
    inside_--;
  }
  void Shut() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = false;
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits until n handlers are held; false only when that has not come
  // after a long while (a guard against a hang, not a timing).
  bool WaitInside(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(120), [&] { return inside_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
  size_t inside_ = 0;
};

int PortOf(const std::string& addr) { return std::atoi(addr.c_str() + addr.find(':') + 1); }

// Starts a server and notes what it publishes in *info.
Result<std::unique_ptr<Server>> StartNoting(Handlers h, Info* info, ServerOptions options = {}) {
  return Start(
      std::move(h),
      [info](const Info& published) {
        *info = published;
        return Ok();
      },
      options);
}

// A server that answers its status with an empty object and nothing
// else, noting what it publishes in *info.
Result<std::unique_ptr<Server>> StartQuiet(Info* info) {
  Handlers h;
  h.status = [] { return json::Value::Object(); };
  return StartNoting(std::move(h), info);
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { Begin({}); }

  void Begin(ServerOptions options) {
    Handlers h;
    h.status = [this] {
      gate_.Pass();
      json::Value v = json::Value::Object();
      v.Set("paired", json::Value::Bool(true));
      v.Set("name", json::Value::String("<mac>"));
      return v;
    };
    h.pause = [this](const std::string& reason) {
      Record("pause:" + reason);
      return Ok();
    };
    h.resume = [] { return hv::Status(New("resume failed")); };
    h.revoke = [this] {
      Record("revoke");
      return Ok();
    };
    h.stopCommands = [this] {
      Record("stop-commands");
      return Ok();
    };
    // Quiesce and Reload are left out.
    StartWith(std::move(h), options);
  }

  void StartWith(Handlers h, ServerOptions options = {}) {
    server_.reset();
    auto started = StartNoting(std::move(h), &info_, options);
    ASSERT_TRUE(started) << started.error().Message();
    server_ = std::move(*started);
    port_ = PortOf(info_.addr);
  }

  void TearDown() override {
    gate_.Open();
    server_.reset();
  }

  // Requests held in their handlers; the gate opens when this goes, at
  // the latest.
  struct Held {
    Gate& gate;
    std::vector<std::future<Reply>> answers;
    ~Held() { gate.Open(); }
  };
  // n requests, each on its own connection and held in its handler by the
  // gate, which this shuts; their answers come once the gate opens.
  Held HoldRequests(size_t n, const std::string& request) {
    gate_.Shut();
    std::vector<std::future<Reply>> answers;
    for (size_t i = 0; i < n; ++i) {
      answers.push_back(std::async(std::launch::async, [this, request] { return Exchange(port_, request); }));
    }
    EXPECT_TRUE(gate_.WaitInside(n)) << "fewer than " << n << " requests reached their handler";
    return Held{gate_, std::move(answers)};
  }

  // The person's controls, each recorded (a pause with its reason, once
  // past the gate).
  Handlers ControlHandlers() {
    Handlers h;
    h.pause = [this](const std::string& reason) {
      gate_.Pass();
      Record("pause:" + reason);
      return Ok();
    };
    h.resume = [this] {
      Record("resume");
      return Ok();
    };
    h.quiesce = [this] {
      Record("quiesce");
      return Ok();
    };
    h.stopCommands = [this] {
      Record("stop-commands");
      return Ok();
    };
    return h;
  }

  void Record(const std::string& what) {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(what);
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  std::string SecretHeader() const { return "x-havelo-local-secret: " + info_.secret; }

  Gate gate_;  // declared first: the server's handlers pass through it
  std::unique_ptr<Server> server_;
  Info info_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// A connection to `addr`, which the caller closes; -1 when none was made.
int ConnectTo(const std::string& addr) { return Connect(PortOf(addr)); }

TEST_F(ServerTest, StartPublishesAddressSecretProcessUserAndSocket) {
  EXPECT_EQ(info_.addr.rfind("127.0.0.1:", 0), 0u);
  EXPECT_EQ(info_.addr, server_->Addr());
  EXPECT_EQ(info_, server_->Published());
  // This very process, not only its id.
  auto self = proc::IdentityOf(::getpid());
  ASSERT_TRUE(self.has_value()) << self.error().Message();
  const proc::Identity published{static_cast<pid_t>(info_.pid), info_.start, info_.boot};
  EXPECT_EQ(published, *self);
  EXPECT_EQ(info_.uid, ::geteuid());
  // The socket a connection to the address finds listening.
  fs::Fd conn(ConnectTo(info_.addr));
  ASSERT_TRUE(conn.Valid());
  auto listener = net::ListenerOf(conn.Get());
  ASSERT_TRUE(listener.has_value()) << listener.error().Message();
  ASSERT_TRUE(listener->has_value());
  EXPECT_EQ((*listener)->inode, info_.socket);
  ASSERT_EQ(info_.secret.size(), 64u);
  EXPECT_EQ(info_.secret.find_first_not_of("0123456789abcdef"), std::string::npos);

  // Each run gets its own secret.
  Info first = info_;
  Begin({});
  EXPECT_NE(info_.secret, first.secret);
}

// A held port stays this process's once the server is closed: nobody else
// can listen there, and a connection there is reset at once rather than
// left waiting for an answer that never comes.
TEST(StartTest, AHeldPortOutlivesTheServer) {
  Info info;
  auto server = StartQuiet(&info);
  ASSERT_TRUE(server.has_value()) << server.error().Message();
  ASSERT_TRUE((*server)->HoldPort().has_value());
  ASSERT_TRUE((*server)->Close().has_value());
  EXPECT_FALSE((*server)->HoldPort().has_value()) << "held once the port was let go of";
  server->reset();

  const sockaddr_in sa = testsupport::LoopbackAddr(PortOf(info.addr));
  for (bool share : {false, true}) {
    fs::Fd other(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    if (share) {
      ASSERT_EQ(::setsockopt(other.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
    }
    ASSERT_NE(::bind(other.Get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa), 0) << share;
    EXPECT_EQ(errno, EADDRINUSE);
  }
  fs::Fd reset(Connect(PortOf(info.addr)));
  ASSERT_TRUE(reset.Valid());
  pollfd p{reset.Get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, -1), 1);
  char byte;
  EXPECT_EQ(::recv(reset.Get(), &byte, 1, 0), -1);
  EXPECT_EQ(errno, ECONNRESET);
  auto r = Call(info, "GET", "/v1/status");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsExactly(r.error(), ErrNotRunning));
}

// Not even as another user, however it asks for the port.
TEST(StartTest, AHeldPortIsNoOtherUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the taker becomes another user";
  Info info;
  auto server = StartQuiet(&info);
  ASSERT_TRUE(server.has_value()) << server.error().Message();
  ASSERT_TRUE((*server)->HoldPort().has_value());
  ASSERT_TRUE((*server)->Close().has_value());
  static sockaddr_in sa;
  sa = testsupport::LoopbackAddr(PortOf(info.addr));
  for (int opt : {0, SO_REUSEADDR, SO_REUSEPORT}) {
    SCOPED_TRACE(opt);
    static int option;
    option = opt;
    testsupport::KeptChild taker(
        [] {
          const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
          const int on = 1;
          if (option != 0) ::setsockopt(fd, SOL_SOCKET, option, &on, sizeof on);
          return fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
        },
        4242);
    EXPECT_FALSE(taker.Made());
  }
}

TEST(StartTest, FailingInfoCallbackFailsStartAndStopsListening) {
  int port = 0;
  auto started = Start(Handlers{}, [&](const Info& info) {
    port = PortOf(info.addr);
    return hv::Status(New("control.json: read-only file system"));
  });
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Message(), "control.json: read-only file system");
  ASSERT_GT(port, 0);
  int fd = Connect(port);
  EXPECT_LT(fd, 0);
  if (fd >= 0) ::close(fd);
}

// The checks run in a fixed order: Origin, secret, method, body; paths
// other than the routes get the plain 404 without any check.
TEST_F(ServerTest, AccessChecksInOrder) {
  const std::string secret = SecretHeader();
  const std::string wrong = "x-havelo-local-secret: " + std::string(64, '0');
  const std::string shortSecret = "x-havelo-local-secret: " + info_.secret.substr(0, 63);
  const std::string origin = "Origin: https://example.com";
  const std::string big = "{\"reason\":\"" + std::string(9000, 'x') + "\"}";
  struct Case {
    std::string name, method, path;
    std::vector<std::string> headers;
    std::string body;
    int status;
    std::string want;  // exact body; "*" for any
  };
  const std::vector<Case> cases = {
      {"origin beats a good secret", "GET", "/v1/status", {origin, secret}, "", 403, "{\"error\":\"browser requests are refused\"}\n"},
      {"origin beats a bad secret", "POST", "/v1/pause", {origin, wrong}, big, 403, "{\"error\":\"browser requests are refused\"}\n"},
      {"origin on the stream", "GET", "/v1/events", {origin, secret}, "", 403, "{\"error\":\"browser requests are refused\"}\n"},
      {"no secret", "GET", "/v1/status", {}, "", 401, "{\"error\":\"bad local secret\"}\n"},
      {"empty secret", "GET", "/v1/status", {"x-havelo-local-secret: "}, "", 401, "{\"error\":\"bad local secret\"}\n"},
      {"wrong secret of the right length", "GET", "/v1/status", {wrong}, "", 401, "{\"error\":\"bad local secret\"}\n"},
      {"secret cut short", "GET", "/v1/status", {shortSecret}, "", 401, "{\"error\":\"bad local secret\"}\n"},
      {"no secret on the stream", "GET", "/v1/events", {}, "", 401, "{\"error\":\"bad local secret\"}\n"},
      {"wrong secret on a POST route", "POST", "/v1/revoke", {wrong}, "", 401, "{\"error\":\"bad local secret\"}\n"},
      {"secret beats method", "GET", "/v1/pause", {wrong}, "", 401, "{\"error\":\"bad local secret\"}\n"},
      {"GET on a POST route", "GET", "/v1/pause", {secret}, "", 405, "{\"error\":\"POST only\"}\n"},
      {"PUT on a POST route", "PUT", "/v1/revoke", {secret}, "{}", 405, "{\"error\":\"POST only\"}\n"},
      {"method beats body", "DELETE", "/v1/pause", {secret}, big, 405, "{\"error\":\"POST only\"}\n"},
      {"body over 8192 bytes", "POST", "/v1/pause", {secret}, big, 400, "{\"error\":\"bad json\"}\n"},
      {"body of 8193 bytes", "POST", "/v1/pause", {secret}, "{\"reason\":\"" + std::string(8180, 'x') + "\"}", 400,
       "{\"error\":\"bad json\"}\n"},
      {"body not an object", "POST", "/v1/pause", {secret}, "[1]", 400, "{\"error\":\"bad json\"}\n"},
      {"body over a MiB", "POST", "/v1/pause", {secret}, "{}" + std::string(size_t{1} << 21, ' '), 400, "{\"error\":\"bad json\"}\n"},
      {"body only blanks", "POST", "/v1/pause", {secret}, "  ", 400, "{\"error\":\"bad json\"}\n"},
      {"status by POST", "POST", "/v1/status", {secret}, "", 200, "{\"paired\":true,\"name\":\"\\u003cmac\\u003e\"}\n"},
      {"status by GET", "GET", "/v1/status?verbose=1", {secret}, "", 200, "{\"paired\":true,\"name\":\"\\u003cmac\\u003e\"}\n"},
      {"handler failure", "POST", "/v1/resume", {secret}, "", 500, "{\"error\":\"resume failed\"}\n"},
      {"quiesce left out", "POST", "/v1/quiesce", {secret}, "", 500, "{\"error\":\"quiesce is not supported\"}\n"},
      {"reload left out", "POST", "/v1/policy/reload", {secret}, "", 500, "{\"error\":\"policy reload is not supported\"}\n"},
      {"stop-commands", "POST", "/v1/stop-commands", {secret}, "null", 200, "{\"ok\":true}\n"},
      {"unknown path, no secret", "GET", "/v1/statusx", {}, "", 404, "*"},
      {"trailing slash", "GET", "/v1/status/", {origin}, "", 404, "*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Exchange(port_, Request(c.method, c.path, c.headers, c.body));
    EXPECT_EQ(r.status, c.status);
    if (c.want != "*") {
      EXPECT_EQ(r.body, c.want);
      EXPECT_EQ(r.headers["content-type"], "application/json");
    }
  }
  // None of the refused requests reached a handler.
  EXPECT_EQ(Calls(), std::vector<std::string>{"stop-commands"});
}

// A server without handlers answers every action route with a plain
// failure instead of calling nothing.
TEST(StartTest, MissingHandlersAreReportedNotCalled) {
  Info info;
  auto started = StartNoting(Handlers{}, &info);
  ASSERT_TRUE(started);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/v1/pause", "pause is not supported"},
      {"/v1/resume", "resume is not supported"},
      {"/v1/revoke", "revoke is not supported"},
      {"/v1/quiesce", "quiesce is not supported"},
      {"/v1/stop-commands", "stop-commands is not supported"},
      {"/v1/policy/reload", "policy reload is not supported"},
  };
  for (const auto& [path, text] : cases) {
    SCOPED_TRACE(path);
    Reply r = Exchange(PortOf(info.addr), Request("POST", path, {"x-havelo-local-secret: " + info.secret}, "{}"));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "{\"error\":\"" + text + "\"}\n");
  }
}

// Every route, the event stream included, refuses a browser and a caller
// without the secret before it does anything.
TEST_F(ServerTest, EveryRouteRefusesWithoutTheSecret) {
  const std::vector<std::string> paths = {"/v1/status", "/v1/pause",  "/v1/resume",        "/v1/quiesce",
                                          "/v1/stop-commands", "/v1/revoke", "/v1/policy/reload", "/v1/events"};
  struct Refusal {
    std::string name;
    std::vector<std::string> headers;
    int status;
    std::string want;
  };
  const std::vector<Refusal> refusals = {
      {"no secret", {}, 401, "{\"error\":\"bad local secret\"}\n"},
      {"wrong secret of the right length", {"x-havelo-local-secret: " + std::string(64, 'a')}, 401,
       "{\"error\":\"bad local secret\"}\n"},
      {"origin", {"Origin: http://localhost", SecretHeader()}, 403, "{\"error\":\"browser requests are refused\"}\n"},
  };
  for (const std::string& path : paths) {
    for (const Refusal& c : refusals) {
      for (const std::string method : {"GET", "POST"}) {
        SCOPED_TRACE(method + " " + path + ": " + c.name);
        Reply r = Exchange(port_, Request(method, path, c.headers, method == "POST" ? "{}" : ""));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.want);
      }
    }
  }
  EXPECT_TRUE(Calls().empty());
}

TEST_F(ServerTest, PauseTakesTheReasonOnlyWhenItIsText) {
  struct Case {
    std::string body;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"{\"reason\":\"lunch break\"}", "pause:lunch break"},
      {"{\"reason\":5}", "pause:"},
      {"{\"reason\":null,\"other\":1}", "pause:"},
      {"", "pause:"},
      {"null", "pause:"},
      // Exactly as long as a body may be.
      {"{\"reason\":\"" + std::string(8179, 'r') + "\"}", "pause:" + std::string(8179, 'r')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    calls_.clear();
    Reply r = Exchange(port_, Request("POST", "/v1/pause", {SecretHeader()}, c.body));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"ok\":true}\n");
    EXPECT_EQ(Calls(), std::vector<std::string>{c.want});
  }
  // A chunked body is read as well.
  calls_.clear();
  Reply r = Exchange(port_, Request("POST", "/v1/pause", {SecretHeader(), "Transfer-Encoding: chunked"},
                                    "5\r\n{\"rea\r\n10\r\nson\":\"chunked\"}\r\n0\r\n\r\n", false));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Calls(), std::vector<std::string>{"pause:chunked"});
}

// ---- Events ---------------------------------------------------------------

TEST_F(ServerTest, EventFormat) {
  rt::FakeClock clock(rt::WallTime(std::chrono::milliseconds(1704067200120)));
  ServerOptions options;
  options.clock = &clock;
  Begin(options);
  EventReader reader(port_, info_.secret);
  ASSERT_EQ(reader.Head().status, 200);
  EXPECT_EQ(reader.Head().headers.at("content-type"), "text/event-stream");
  EXPECT_EQ(reader.Head().headers.at("cache-control"), "no-store");

  json::Value data = json::Value::Object();
  data.Set("by", json::Value::String("local"));
  data.Set("reason", json::Value::String("a <b> & c"));
  server_->Publish("paused", data);
  server_->Publish("online", json::Value::Object());
  server_->Publish("resumed");
  EXPECT_EQ(reader.Next(),
            "event: paused\ndata: {\"type\":\"paused\",\"at\":\"2024-01-01T00:00:00.12Z\","
            "\"data\":{\"by\":\"local\",\"reason\":\"a \\u003cb\\u003e \\u0026 c\"}}\n\n");
  EXPECT_EQ(reader.Next(), "event: online\ndata: {\"type\":\"online\",\"at\":\"2024-01-01T00:00:00.12Z\"}\n\n");
  EXPECT_EQ(reader.Next(), "event: resumed\ndata: {\"type\":\"resumed\",\"at\":\"2024-01-01T00:00:00.12Z\"}\n\n");
}

TEST_F(ServerTest, KeepaliveOnAFixedSchedule) {
  ServerOptions options;
  options.keepalive = std::chrono::milliseconds(300);
  Begin(options);
  const auto opened = Clock::now();
  EventReader reader(port_, info_.secret);
  ASSERT_EQ(reader.Head().status, 200);
  // Events in between do not move the schedule: each is published as soon
  // as the one before has arrived, far more often than the keepalive, and
  // still the keepalive comes.
  auto keepaliveAmidEvents = [&] {
    bool event = false;
    for (auto until = Clock::now() + std::chrono::seconds(60); Clock::now() < until;) {
      server_->Publish("online");
      std::string block = reader.Next(std::chrono::seconds(30));
      if (block == ": keepalive\n\n") {
        if (event) return true;
        continue;
      }
      EXPECT_EQ(block.rfind("event: online", 0), 0u) << block;
      if (block.empty()) return false;
      event = true;
    }
    return false;
  };
  EXPECT_TRUE(keepaliveAmidEvents()) << "no keepalive while events kept coming";
  EXPECT_TRUE(keepaliveAmidEvents());
  // Nor does an event bring one early.
  EXPECT_GE(Clock::now() - opened, std::chrono::milliseconds(600));
}

// A subscriber that stops reading loses events once its 32-event queue is
// full; another subscriber, reading along, gets every one.
TEST_F(ServerTest, StalledSubscriberDropsOnlyItsOwnEvents) {
  EventReader active(port_, info_.secret);
  // A small receive buffer, so that the stalled stream fills up quickly.
  EventReader stalled(port_, info_.secret, 4096);
  ASSERT_EQ(active.Head().status, 200);
  ASSERT_EQ(stalled.Head().status, 200);

  // Each event carries 64 KiB, so the socket buffers of the stalled
  // stream (a few MiB at most) fill long before the last one.
  constexpr int kEvents = 160;
  const std::string blob(64 << 10, 'x');
  for (int i = 0; i < kEvents; ++i) {
    json::Value data = json::Value::Object();
    data.Set("n", json::Value::Int(i));
    data.Set("blob", json::Value::String(blob));
    server_->Publish("tick", data);
    // In step with the active reader, which therefore never falls behind.
    std::string block = active.Next();
    while (block.rfind(": keepalive", 0) == 0) block = active.Next();
    ASSERT_NE(block.find("{\"n\":" + std::to_string(i) + ","), std::string::npos) << i;
  }

  // Stalled for longer than any write timeout would allow: the stream
  // stays, its writes simply wait.
  std::this_thread::sleep_for(std::chrono::seconds(6));

  // Read it all: until an event published after the stall gets through
  // (it may be dropped while the queue is still full, so it is offered
  // again whenever the stream is quiet).
  std::vector<int> got;
  bool last = false;
  for (auto until = Clock::now() + std::chrono::seconds(60); !last && Clock::now() < until;) {
    std::string block = stalled.Next(std::chrono::milliseconds(100));
    if (block.empty()) {
      server_->Publish("last");
      continue;
    }
    if (block.rfind("event: last", 0) == 0) {
      last = true;
      break;
    }
    if (block.rfind(": keepalive", 0) == 0) continue;  // a slow read can span a tick
    size_t at = block.find("{\"n\":");
    ASSERT_NE(at, std::string::npos);
    got.push_back(std::atoi(block.c_str() + at + 5));
  }
  ASSERT_TRUE(last);
  ASSERT_FALSE(got.empty());
  EXPECT_LT(got.size(), static_cast<size_t>(kEvents));
  EXPECT_GE(got.size(), 32u);
  EXPECT_EQ(got.front(), 0);
  for (size_t i = 1; i < got.size(); ++i) EXPECT_LT(got[i - 1], got[i]);
}

// Close ends open event streams (their clients see the end of the
// stream) instead of waiting for the clients to leave.
TEST_F(ServerTest, CloseEndsOpenStreams) {
  ServerOptions options;
  options.closeWait = std::chrono::seconds(60);
  Begin(options);
  EventReader reader(port_, info_.secret);
  ASSERT_EQ(reader.Head().status, 200);
  server_->Publish("online");
  ASSERT_EQ(reader.Next().rfind("event: online", 0), 0u);
  // An event published just before the end still reaches a reading
  // client (a revocation announces itself this way).
  server_->Publish("last");
  auto start = Clock::now();
  EXPECT_TRUE(server_->Close());
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));  // not the wait for requests
  EXPECT_EQ(reader.Next().rfind("event: last", 0), 0u);
  EXPECT_TRUE(ClosedWithin(reader.Fd(), std::chrono::seconds(30)));
  EXPECT_TRUE(server_->Close());  // once is enough
  EXPECT_LT(Connect(port_), 0);
  server_->Publish("too late");  // harmless
}

// A request still being served holds Close up for the wait at most; the
// request itself finishes, and the server's destruction waits for it.
TEST(CloseTest, SlowRequestMakesCloseReportTheDeadline) {
  rt::Event entered, release;
  Handlers h;
  h.status = [&] {
    entered.Set();
    release.Wait();
    return json::Value::Object();
  };
  ServerOptions options;
  options.closeWait = std::chrono::milliseconds(200);
  Info info;
  auto started = StartNoting(h, &info, options);
  ASSERT_TRUE(started);
  std::unique_ptr<Server> server = std::move(*started);
  const int port = PortOf(info.addr);

  Reply reply;
  std::thread client([&] {
    reply = Exchange(port, Request("GET", "/v1/status", {"x-havelo-local-secret: " + info.secret}));
  });
  ASSERT_TRUE(entered.WaitFor(std::chrono::seconds(30)));
  auto start = Clock::now();
  hv::Status st = server->Close();
  auto took = Clock::now() - start;
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), rt::DeadlineExceeded));
  EXPECT_GE(took, std::chrono::milliseconds(150));
  EXPECT_LT(took, std::chrono::milliseconds(1500));
  release.Set();
  server.reset();
  client.join();
  EXPECT_EQ(reply.status, 200);
}

TEST_F(ServerTest, CloseWithoutOpenRequestsIsQuick) {
  ServerOptions options;
  options.closeWait = std::chrono::seconds(60);
  Begin(options);
  Reply r = Exchange(port_, Request("GET", "/v1/status", {SecretHeader()}));
  ASSERT_EQ(r.status, 200);
  auto start = Clock::now();
  EXPECT_TRUE(server_->Close());
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));  // not the wait for requests
}

// A program the agent starts while a request is served must not inherit
// the connection.
TEST(ConnectionTest, ConnectionsAreCloseOnExec) {
  int port = 0;
  std::vector<std::pair<int, bool>> seen;  // fd, close-on-exec
  Handlers h;
  h.status = [&] {
    DIR* dir = ::opendir("/proc/self/fd");
    while (const dirent* e = ::readdir(dir)) {
      int fd = std::atoi(e->d_name);
      sockaddr_in local{};
      socklen_t len = sizeof local;
      if (e->d_name[0] == '.' || ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) continue;
      if (local.sin_family == AF_INET && ntohs(local.sin_port) == port) {
        seen.emplace_back(fd, (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0);
      }
    }
    ::closedir(dir);
    return json::Value::Object();
  };
  Info info;
  auto started = StartNoting(h, &info);
  ASSERT_TRUE(started);
  port = PortOf(info.addr);
  ASSERT_TRUE(Call(info, "GET", "/v1/status"));
  ASSERT_GE(seen.size(), 2u);  // the listener and the connection
  for (const auto& [fd, cloexec] : seen) EXPECT_TRUE(cloexec) << "fd " << fd;
}

// ---- Hostile clients --------------------------------------------------------

using testsupport::MapCount;
using testsupport::ThreadCount;

// The header, all lines together, gets 64 KiB and 5 s whatever its shape,
// blank lines before its request line counted.
TEST_F(ServerTest, HeaderLimits) {
  const auto repeat = [](const std::string& text, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += text;
    return out;
  };
  const auto lines = [&](size_t n) {
    return "GET /v1/status HTTP/1.1\r\n" + repeat("x-filler: " + std::string(1000, 'f') + "\r\n", n) + "\r\n";
  };
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {"60 KiB of header lines", lines(60), 401},
      {"70 KiB of header lines", lines(70), 431},
      {"1 MiB of header lines", lines(1024), 431},
      {"blank lines before the request", "\r\n\n\r\n" + lines(0), 401},
      {"70 KiB of blank lines and no request", repeat("\n", 70 << 10), 431},
      {"70 KiB of blank CRLF lines and no request", repeat("\r\n", 35 << 10), 431},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = Connect(port_);
    ASSERT_GE(fd, 0);
    // The server stops reading at its limit; the rest may not be taken.
    std::thread sender([fd, req = c.request] { SendAll(fd, req); });
    std::string text;
    for (std::string part; !(part = ReadSome(fd, std::chrono::milliseconds(5000))).empty();) text += part;
    ::shutdown(fd, SHUT_RDWR);
    sender.join();
    ::close(fd);
    Reply r;
    std::string rest;
    ASSERT_TRUE(ParseHead(text, r, rest)) << text.substr(0, 200);
    EXPECT_EQ(r.status, c.status);
  }

  // The request line at once, then one byte a quarter second, a whole
  // header line every few seconds: cut off when the 5 s for the whole
  // header are up, not before (nor left alone while lines keep coming).
  int fd = Connect(port_);
  ASSERT_GE(fd, 0);
  const auto start = Clock::now();
  SendAll(fd, "GET /v1/status HTTP/1.1\r\n");
  const std::string slow = "x-filler: f\r\n";
  size_t sent = 0;
  while (Clock::now() - start < std::chrono::seconds(10)) {
    if (::send(fd, slow.data() + sent % slow.size(), 1, MSG_NOSIGNAL) != 1) break;
    sent++;
    if (ClosedWithin(fd, std::chrono::milliseconds(250))) break;
  }
  const auto took = Clock::now() - start;
  ::close(fd);
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_LT(took, std::chrono::milliseconds(7000));
}

// The server's side of each connection this process holds open whose
// local end is `port` (the listener not counted): its descriptor and its
// peer's port, in network order.
struct ServerSide {
  int fd;
  in_port_t peerPort;
};
std::vector<ServerSide> ServerSides(int port) {
  std::vector<ServerSide> sides;
  DIR* dir = ::opendir("/proc/self/fd");
  while (const dirent* e = ::readdir(dir)) {
    const int fd = std::atoi(e->d_name);
    sockaddr_in local{}, peer{};
    socklen_t len = sizeof local, peerLen = sizeof peer;
    if (e->d_name[0] == '.' || ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) continue;
    if (local.sin_family != AF_INET || ntohs(local.sin_port) != port) continue;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) == 0) {
      sides.push_back({fd, peer.sin_port});
    }
  }
  ::closedir(dir);
  return sides;
}

size_t ServerSideConnections(int port) { return ServerSides(port).size(); }

// The answer on a connection, read until the server ends it (the silence
// limit only guards a hang).
Reply ReadAnswer(int fd) {
  std::string text;
  for (std::string part; !(part = ReadSome(fd, std::chrono::seconds(30))).empty();) text += part;
  Reply r;
  std::string rest;
  if (ParseHead(text, r, rest)) r.body = rest;
  return r;
}

// The server's rooms. A request with the secret takes a place among
// kMaxConnections once its header is read; with every place taken, the
// next is answered 503, while a request without the secret gets its own
// answer at once: refusals need no place. Connections still in their
// header have a room of their own, from which one is cut off to make room
// (which one: HeadRoomTest).
// Refused connections are kept open only so many at a time.
TEST_F(ServerTest, ConnectionCap) {
  Held inHandlers = HoldRequests(kMaxConnections, Request("GET", "/v1/status", {SecretHeader()}));
  {
    // As many connections as the headers' room holds, each half way
    // through its header, are all read to its end: none waits for a place
    // among the requests.
    std::vector<fs::Fd> halves;
    for (size_t i = 0; i < kMaxHeads; ++i) {
      halves.emplace_back(Connect(port_));
      ASSERT_TRUE(halves.back()) << i;
      ASSERT_TRUE(SendAll(halves.back().Get(), "GET /v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
    }
    for (const fs::Fd& fd : halves) ASSERT_TRUE(SendAll(fd.Get(), "\r\n"));
    for (size_t i = 0; i < halves.size(); ++i) EXPECT_EQ(ReadAnswer(halves[i].Get()).status, 401) << i;
  }
  struct Case {
    std::string name, request;
    int status;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"with the secret", Request("POST", "/v1/stop-commands", {SecretHeader()}), 503,
       "{\"error\":\"too many connections\"}\n"},
      {"without it", Request("GET", "/v1/status", {}), 401, "{\"error\":\"bad local secret\"}\n"},
      {"a wrong one, with a body",
       Request("POST", "/v1/pause", {"x-havelo-local-secret: " + std::string(64, '0')}, "{}"), 401,
       "{\"error\":\"bad local secret\"}\n"},
      {"from a browser", Request("GET", "/v1/events", {"Origin: http://example.com", SecretHeader()}), 403,
       "{\"error\":\"browser requests are refused\"}\n"},
      {"no route", Request("GET", "/v1/other", {SecretHeader()}), 404, "404 page not found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Exchange(port_, c.request);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.want);
  }
  {
    // A client still sending its request when the refusal comes: the rest
    // of its request is taken, not answered with a reset, and it reads the
    // 503 whole.
    fs::Fd late(Connect(port_));
    ASSERT_TRUE(late);
    ASSERT_TRUE(
        SendAll(late.Get(), Request("POST", "/v1/pause", {SecretHeader(), "Content-Length: 2"}, "", false)));
    pollfd p{late.Get(), POLLRDHUP, 0};
    ASSERT_EQ(::poll(&p, 1, 30000), 1) << "the server never ended its side";
    EXPECT_TRUE(SendAll(late.Get(), "{}")) << fs::ErrnoText(errno);
    Reply refused = ReadAnswer(late.Get());
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.body, "{\"error\":\"too many connections\"}\n");
  }
  {
    // Refused connections that stay open, their body announced and never
    // sent, are kept only so many at a time: a flood of them holds a
    // bounded number of descriptors.
    std::vector<fs::Fd> open;
    for (size_t i = 0; i < 2 * kMaxRefused; ++i) {
      open.emplace_back(Connect(port_));
      ASSERT_TRUE(open.back()) << i;
      ASSERT_TRUE(
          SendAll(open.back().Get(), Request("POST", "/v1/pause", {"Content-Length: 1000"}, "", false)));
      ASSERT_EQ(ReadAnswer(open.back().Get()).status, 401) << i;
    }
    // Connections the clients closed before may still wait for the server
    // to read their end.
    size_t held = ServerSideConnections(port_);
    for (auto until = Clock::now() + std::chrono::seconds(30);
         held > kMaxConnections + kMaxRefused && Clock::now() < until; held = ServerSideConnections(port_)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_LE(held, kMaxConnections + kMaxRefused);
  }
  // The held requests are answered, and their places come free by the
  // time their connections end.
  gate_.Open();
  for (auto& answer : inHandlers.answers) EXPECT_EQ(answer.get().status, 200);

  // Idle connections beyond the headers' room: some are cut off, and a
  // request with the secret is served.
  std::vector<fs::Fd> idle;
  for (size_t i = 0; i < kMaxHeads + 10; ++i) {
    idle.emplace_back(Connect(port_));
    ASSERT_TRUE(idle.back()) << i;
  }
  EXPECT_EQ(Exchange(port_, Request("GET", "/v1/status", {SecretHeader()})).status, 200);
}

// Event streams have a room of their own: however many a client asks for,
// the streams held take nothing from the other routes, so the person's
// pause, resume, quiesce and stop get through; a flood of those requests
// themselves still meets the connection limit.
TEST_F(ServerTest, HeldStreamsLeaveRoomForControls) {
  ServerOptions options;
  options.keepalive = std::chrono::hours(1);  // nothing on the streams but events
  StartWith(ControlHandlers(), options);

  // As many as the connection limit: the streams' room is served, the
  // rest refused.
  std::vector<std::unique_ptr<EventReader>> streams;
  for (size_t i = 0; i < kMaxConnections; ++i) {
    auto reader = std::make_unique<EventReader>(port_, info_.secret);
    if (i < kMaxEventStreams) {
      EXPECT_EQ(reader->Head().status, 200) << i;
    } else {
      EXPECT_EQ(reader->Head().status, 503) << i;
      if (reader->Head().status == 503) {
        EXPECT_EQ(reader->Body(), "{\"error\":\"too many event streams\"}\n");
      }
    }
    if (reader->Head().status == 200) streams.push_back(std::move(reader));
  }

  json::Value body = json::Value::Object();
  body.Set("reason", json::Value::String("from the command line"));
  for (const std::string path : {"/v1/pause", "/v1/resume", "/v1/quiesce", "/v1/stop-commands"}) {
    auto answer = Call(info_, "POST", path, body);
    ASSERT_TRUE(answer) << path << ": " << answer.error().Message();
    EXPECT_EQ(json::Write(*answer), "{\"ok\":true}");
  }
  EXPECT_EQ(Calls(), (std::vector<std::string>{"pause:from the command line", "resume", "quiesce", "stop-commands"}));
  // The streams stayed open throughout.
  server_->Publish("quiesced");
  for (auto& stream : streams) EXPECT_EQ(stream->Next().rfind("event: quiesced\n", 0), 0u);

  Held held = HoldRequests(kMaxConnections, Request("POST", "/v1/pause", {SecretHeader()}, "{}"));
  Reply busy = Exchange(port_, Request("POST", "/v1/stop-commands", {SecretHeader()}));
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, "{\"error\":\"too many connections\"}\n");
  gate_.Open();
  for (auto& answer : held.answers) EXPECT_EQ(answer.get().status, 200);
  EXPECT_EQ(Calls().size(), 4 + kMaxConnections);
}

// Another local user's connections, held open from a thread of their own
// and opened again whenever the server lets one go: `bodies` of them send
// a request without the secret that announces a long body, read the
// refusal and keep sending the body; the others send part of a header and
// wait.
class ForeignFlood {
 public:
  ForeignFlood(int port, size_t bodies, size_t heads)
      : port_(port), bodies_(bodies), slots_(bodies + heads), wake_(::eventfd(0, EFD_CLOEXEC)) {
    for (size_t i = 0; i < bodies; ++i) slots_[i].body = true;
    thread_ = std::thread([this] { Run(); });
  }
  ~ForeignFlood() {
    const uint64_t one = 1;
    (void)!::write(wake_.Get(), &one, sizeof one);
    thread_.join();
  }

  // Waits until each body connection has been refused with 401 at least
  // once; false only when that has not come after a long while (a guard
  // against a hang, not a timing).
  bool WaitRefused() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(120), [&] { return refused_ >= bodies_; });
  }

 private:
  struct Slot {
    bool body = false;
    fs::Fd fd;
    std::string got;        // the answer so far
    bool answered = false;  // its head has come: the body goes out
    bool counted = false;   // its first 401 was counted
  };

  void Open(Slot& s) {
    s.got.clear();
    s.answered = false;
    s.fd.Reset(Connect(port_));
    const std::string start = s.body ? Request("POST", "/v1/pause", {"Content-Length: 1000000000"}, "", false)
                                     : "GET /v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\nx-filler: ";
    if (s.fd && !SendAll(s.fd.Get(), start)) s.fd.Close();
  }

  void Run() {
    const std::string chunk(4096, 'b');
    std::vector<pollfd> fds;
    for (;;) {
      fds.clear();
      for (Slot& s : slots_) {
        if (!s.fd) Open(s);
        fds.push_back({s.fd.Get(), static_cast<short>(s.body && s.answered ? POLLOUT : POLLIN), 0});
      }
      fds.push_back({wake_.Get(), POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds.back().revents != 0) return;
      for (size_t i = 0; i < slots_.size(); ++i) {
        Slot& s = slots_[i];
        if (fds[i].revents == 0) continue;
        if (s.body && s.answered) {
          // Until the server lets the connection go.
          if (::send(s.fd.Get(), chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
              errno != EAGAIN) {
            s.fd.Close();
          }
          continue;
        }
        char buf[4096];
        const ssize_t n = ::recv(s.fd.Get(), buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) {
          if (n == 0 || errno != EAGAIN) s.fd.Close();
          continue;
        }
        s.got.append(buf, static_cast<size_t>(n));
        if (!s.body || s.got.find("\r\n\r\n") == std::string::npos) continue;
        s.answered = true;
        if (!s.counted && s.got.rfind("HTTP/1.1 401 ", 0) == 0) {
          s.counted = true;
          std::lock_guard<std::mutex> lock(mu_);
          refused_++;
          cv_.notify_all();
        }
      }
    }
  }

  const int port_;
  const size_t bodies_;
  std::vector<Slot> slots_;  // the flood's thread's own
  fs::Fd wake_;              // ends the flood
  std::mutex mu_;
  std::condition_variable cv_;
  size_t refused_ = 0;  // body connections refused with 401 at least once, under mu_
  std::thread thread_;
};

// Another local user floods the server while the person steers the agent:
// requests without the secret that got their 401 and keep sending their
// body, and as many connections still in their header, each opened again
// as soon as the server lets it go. Every control the person sends
// meanwhile is served; none finds the server full. Nothing is left open
// after Close.
TEST_F(ServerTest, ForeignFloodLeavesRoomForControls) {
  StartWith(ControlHandlers());
  constexpr size_t kRounds = 10;
  const std::vector<std::string> routes = {"pause", "resume", "quiesce", "stop-commands"};
  size_t failed = 0;
  std::string firstFailure;
  {
    ForeignFlood flood(port_, 200, 200);
    ASSERT_TRUE(flood.WaitRefused()) << "not every request without the secret was answered 401";
    for (size_t round = 0; round < kRounds; ++round) {
      for (const std::string& route : routes) {
        auto answer = Call(info_, "POST", "/v1/" + route, json::Value::Object());
        if (answer && json::Write(*answer) == "{\"ok\":true}") continue;
        if (failed++ == 0)
          firstFailure = route + ": " + (answer ? json::Write(*answer) : answer.error().Message());
      }
    }
  }
  EXPECT_EQ(failed, 0u) << "first: " << firstFailure;
  std::vector<std::string> want;
  for (size_t round = 0; round < kRounds; ++round) {
    want.insert(want.end(), {"pause:", "resume", "quiesce", "stop-commands"});
  }
  EXPECT_EQ(Calls(), want);

  hv::Status closed = server_->Close();
  EXPECT_TRUE(closed) << closed.error().Message();
  EXPECT_EQ(ServerSideConnections(port_), 0u);
}

// Many local connections of every hostile kind: status calls are served
// throughout, one of them while the flood is under way; the server's threads
// and mappings stay flat; Close ends the connections still trickling
// instead of waiting for them, and leaves none open. How long a status call
// takes meanwhile is for the benchmark to show (localctl_bench.cpp).
TEST_F(ServerTest, FloodOfHostileConnections) {
  // Sanitizer builds (bigger thread stacks) start threads far slower.
  const int kConnections = rt::kThreadStackSize > (size_t{512} << 10) ? 2000 : 20000;
  constexpr int kTricklers = 40;
  ServerOptions options;
  options.closeWait = std::chrono::hours(1);
  Begin(options);
  const size_t threads0 = ThreadCount(), maps0 = MapCount();
  std::atomic<bool> done{false}, flooded{false};
  std::atomic<size_t> threadsMax{0}, mapsMax{0};
  std::mutex statusMu;
  std::condition_variable statusCv;
  size_t answered = 0;  // status calls that came back, under statusMu
  std::atomic<int> statusFailures{0};

  std::thread watcher([&] {
    while (!flooded) {
      Reply r = Exchange(port_, Request("GET", "/v1/status", {SecretHeader()}));
      if (r.status != 200) statusFailures++;
      threadsMax = std::max<size_t>(threadsMax, ThreadCount());
      mapsMax = std::max<size_t>(mapsMax, MapCount());
      {
        std::lock_guard<std::mutex> lock(statusMu);
        answered++;
      }
      statusCv.notify_all();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // pacing only
    }
  });
  // Clients that send a byte now and then, for longer than a header may take.
  std::vector<std::thread> tricklers;
  std::vector<int> trickling(kTricklers, -1);
  for (int t = 0; t < kTricklers; ++t) {
    tricklers.emplace_back([&, t] {
      while (!done) {
        int fd = Connect(port_);
        if (fd < 0) break;
        trickling[t] = fd;
        while (!done && ::send(fd, "G", 1, MSG_NOSIGNAL) == 1) std::this_thread::sleep_for(std::chrono::milliseconds(500));
        trickling[t] = -1;
        ::close(fd);
      }
    });
  }
  const std::string huge = "GET /v1/status HTTP/1.1\r\n" + [] {
    std::string lines;
    while (lines.size() < (size_t{1} << 20)) lines += "x-filler: " + std::string(1000, 'f') + "\r\n";
    return lines;
  }();
  const std::vector<std::string> kinds = {
      Request("GET", "/v1/status", {}),
      Request("POST", "/v1/revoke", {"x-havelo-local-secret: " + std::string(64, '0')}, "{}"),
      Request("GET", "/v1/events", {"Origin: http://example.com"}),
      "GET /v1/sta",  // and gone
  };
  for (int i = 0; i < kConnections; ++i) {
    if (i == kConnections / 2) {
      // Half the flood sent: a status call begun from here on (the second
      // to come back) is answered before the rest follows.
      std::unique_lock<std::mutex> lock(statusMu);
      const size_t mark = answered + 2;
      if (!statusCv.wait_for(lock, std::chrono::seconds(120), [&] { return answered >= mark; })) {
        ADD_FAILURE() << "no status call came back amid the flood";
        break;
      }
    }
    int fd = Connect(port_);
    if (fd < 0) {
      ADD_FAILURE() << "connection " << i << ": " << fs::ErrnoText(errno);
      break;
    }
    if (i % 100 == 99) {
      ::send(fd, huge.data(), huge.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    } else {
      SendAll(fd, kinds[static_cast<size_t>(i) % kinds.size()]);
    }
    ::close(fd);
  }
  // Once more after the flood.
  flooded = true;
  watcher.join();
  ASSERT_EQ(Exchange(port_, Request("GET", "/v1/status", {SecretHeader()})).status, 200);
  threadsMax = std::max<size_t>(threadsMax, ThreadCount());
  mapsMax = std::max<size_t>(mapsMax, MapCount());

  // Close with the tricklers still connected: they would hold it for the
  // whole wait, which it does not need.
  hv::Status closed = server_->Close();
  EXPECT_TRUE(closed) << closed.error().Message();
  EXPECT_EQ(ServerSideConnections(port_), 0u);
  done = true;
  for (auto& t : tricklers) t.join();

  EXPECT_EQ(statusFailures.load(), 0);
  // Threads: the watcher, the tricklers and at most a worker for each
  // place of the headers (twice, for those cut off) and of the requests,
  // however many came; maps: their stacks.
  const size_t clients = 1 + kTricklers;
  const size_t workers = 2 * kMaxHeads + kMaxConnections;
  EXPECT_LE(threadsMax.load(), threads0 + clients + workers) << "at the start " << threads0;
  EXPECT_LE(mapsMax.load(), maps0 + 6 * (clients + workers)) << "at the start " << maps0;
}

// The headers' room, full, as one more connection comes: which connection
// it cuts is decided on the server's own state, here with connections that
// no worker reads. Each is left as its worker would leave it (queued, or
// in its header with what had come by then read), so what came after stays
// unread until the choice is made. A request that has arrived whole but is
// not read yet is in that state for a moment in every busy server; here it
// stays so.
class FullHeadRoom {
 public:
  // One connection: what it sent before its worker's first step read what
  // had come (none when it is still queued), and what it sent after.
  struct Conn {
    std::string read, unread;
    bool queued = false;
  };
  // Whether the newcomer may join the room, and which connections were cut
  // to make room for it.
  struct Admission {
    bool room = false;
    std::vector<size_t> cut;
  };

  static const std::string kSecret;

  FullHeadRoom() : listener_(testsupport::BindLoopback(16)) {
    server_.h.status = [] {
      json::Value v = json::Value::Object();
      v.Set("paired", json::Value::Bool(true));
      return v;
    };
    server_.secret = kSecret;
    std::tie(server_.stop, server_.cancelStop) = rt::WithCancel(rt::Background());
    std::tie(server_.abort, server_.cancelAbort) = rt::WithCancel(rt::Background());
  }

  // The connections, oldest first, accepted by the server and entered in
  // its headers' room; false when one could not be made.
  bool Fill(const std::vector<Conn>& conns) {
    entries_.reserve(conns.size());
    for (const Conn& c : conns) {
      fs::Fd client(Connect(listener_.port));
      fs::Fd accepted(::accept4(listener_.fd.Get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client || !accepted) return false;
      const int fd = accepted.Get();
      std::list<Server::Impl::Live>::iterator self;
      {
        std::lock_guard<std::mutex> lock(server_.connMu);
        self = server_.Enter(fd);
      }
      entries_.push_back(Entry{std::move(client), {net::Conn(std::move(accepted)), {}, false, self}, "", false});
      Entry& e = entries_.back();
      if (!c.queued) {
        if (!SendArrived(e, c.read)) return false;
        if (server_.TakeHead(e.x, e.head, true) != Server::Impl::Took::More) return false;
      }
      if (!SendArrived(e, c.unread)) return false;
    }
    return true;
  }

  Admission Admit() {
    std::lock_guard<std::mutex> lock(server_.connMu);
    Admission a;
    a.room = server_.HeadRoom();
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (!entries_[i].served && entries_[i].x.self->state == Server::Impl::Live::Past) a.cut.push_back(i);
    }
    return a;
  }

  // Serves connection i from its start, as its worker would, and returns
  // the answer its client reads.
  Reply Serve(size_t i) {
    Entry& e = entries_[i];
    e.served = true;  // and gone from the server's list
    server_.ServeConnection(e.x.self, std::move(e.x.conn));
    return ReadAnswer(e.client.Get());
  }

  int Client(size_t i) const { return entries_[i].client.Get(); }

 private:
  struct Entry {
    fs::Fd client;
    localctl::Exchange x;  // the server's side
    std::string head;      // what its worker read of the header
    bool served = false;
  };

  // Sends `bytes` and waits until they have all come to the server's side.
  static bool SendArrived(const Entry& e, const std::string& bytes) {
    if (!SendAll(e.client.Get(), bytes)) return false;
    const auto until = Clock::now() + std::chrono::seconds(60);
    for (int unread = 0; ::ioctl(e.x.conn.Fd(), FIONREAD, &unread) == 0; std::this_thread::yield()) {
      if (static_cast<size_t>(unread) >= bytes.size()) return true;
      if (Clock::now() > until) break;  // a guard against a hang
    }
    return false;
  }

  Server::Impl server_;  // first: the connections go before it
  testsupport::LoopbackSocket listener_;
  std::vector<Entry> entries_;
};

const std::string FullHeadRoom::kSecret(64, 'c');

// A connection whose whole header has arrived is never the one cut, read
// or not, queued or in its header: it may be the person's request. Of the
// others, the one cut has sent the fewest bytes, read or unread, and of
// those has stood the longest; when every header has arrived whole, none
// is cut and the newcomer waits until they are read. Every whole request
// is answered.
TEST(HeadRoomTest, CutsTheQuietestNeverAWholeHeader) {
  const std::string whole = Request("GET", "/v1/status", {"x-havelo-local-secret: " + FullHeadRoom::kSecret});
  const std::string bare =
      "GET /v1/status HTTP/1.1\nx-havelo-local-secret: " + FullHeadRoom::kSecret + "\n\n";
  // Unfinished, and longer than a whole request.
  const std::string unfinished = "GET /v1/status HTTP/1.1\r\nx-filler: " + std::string(400, 'f');
  const std::string few = "GET /v1/sta";
  using C = FullHeadRoom::Conn;
  struct Case {
    std::string name;
    std::vector<C> first;
    C middle;  // fills the room between `first` and `last`
    std::vector<C> last;
    std::vector<size_t> cut;
  };
  const size_t youngest = kMaxHeads - 1;
  const std::vector<Case> cases = {
      {"a whole request, nothing of it read, before silent ones", {{"", whole}}, {}, {}, {1}},
      {"a whole request still queued, before silent ones", {{"", whole, true}}, {}, {}, {1}},
      {"whole requests, nothing of them read, then an unfinished one",
       {}, {"", whole}, {{"", unfinished}}, {youngest}},
      {"whole requests half read when the rest came, then an unfinished one",
       {}, {whole.substr(0, 30), whole.substr(30)}, {{"", unfinished}}, {youngest}},
      {"whole requests in bare line feeds, then an unfinished one",
       {}, {"", bare}, {{"", unfinished}}, {youngest}},
      {"whole requests still queued, then an unfinished one",
       {}, {"", whole, true}, {{"", unfinished}}, {youngest}},
      {"a few bytes unread, before silent ones", {{"", few}}, {}, {}, {1}},
      {"a few bytes read, before silent ones", {{few, ""}}, {}, {}, {1}},
      {"more bytes before fewer, the rest whole", {{"", few + few}, {few, ""}}, {"", whole}, {}, {1}},
      {"as many bytes twice, the rest whole", {{"", few}, {few, ""}}, {"", whole}, {}, {0}},
      {"a silent one still queued, the rest a few bytes read", {{few, ""}, {"", "", true}}, {few, ""}, {}, {1}},
      {"whole requests only", {}, {"", whole}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<C> conns = c.first;
    conns.resize(kMaxHeads - c.last.size(), c.middle);
    conns.insert(conns.end(), c.last.begin(), c.last.end());
    FullHeadRoom room;
    ASSERT_TRUE(room.Fill(conns));
    const FullHeadRoom::Admission admitted = room.Admit();
    EXPECT_EQ(admitted.room, !c.cut.empty());
    EXPECT_EQ(admitted.cut, c.cut);
    for (size_t i : admitted.cut) EXPECT_TRUE(ClosedWithin(room.Client(i), std::chrono::seconds(30))) << i;
    // Served from their start: those that a worker read a part of are not.
    for (size_t i = 0; i < conns.size(); ++i) {
      const C& conn = conns[i];
      if (!conn.read.empty() || !(conn.unread == whole || conn.unread == bare)) continue;
      Reply r = room.Serve(i);
      EXPECT_EQ(r.status, 200) << i;
      EXPECT_EQ(r.body, "{\"paired\":true}\n") << i;
    }
    if (c.cut.empty()) {
      EXPECT_TRUE(room.Admit().room);
    }
  }
}

// Where a header ends, wherever its bytes are split between reads: the
// offset just past its first blank line after a line that is not blank,
// or none.
TEST(HeadScanTest, FindsTheEndWhereverTheBytesSplit) {
  constexpr size_t kNone = std::string::npos;
  const struct {
    std::string name, in;
    size_t end;
  } cases[] = {
      {"CRLF lines", "GET / HTTP/1.1\r\nA: b\r\n\r\nbody", 24},
      {"bare line feeds", "GET / HTTP/1.1\nA: b\n\nbody", 21},
      {"blank lines first", "\r\n\n\r\nGET / HTTP/1.1\r\n\r\n", 23},
      {"a lone CR inside a line", "GET / HTTP/1.1\r\nA: \rb\r\n\r\n", 25},
      {"a line of two CRs is not blank", "GET / HTTP/1.1\r\n\r\r\n\r\n", 21},
      {"blank lines only", "\r\n\n\r\n\n", kNone},
      {"no blank line yet", "GET / HTTP/1.1\r\nA: b\r\n", kNone},
      {"a CR before the end", "GET / HTTP/1.1\r\n\r", kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t split = 0; split <= c.in.size(); ++split) {
      HeadScan scan;
      size_t end = kNone;
      if (auto first = scan.Feed(std::string_view(c.in).substr(0, split))) {
        end = *first;
      } else if (auto second = scan.Feed(std::string_view(c.in).substr(split))) {
        end = split + *second;
      }
      EXPECT_EQ(end, c.end) << "split at " << split;
    }
    HeadScan bytewise;
    size_t end = kNone;
    for (size_t i = 0; i < c.in.size() && end == kNone; ++i) {
      if (bytewise.Feed(std::string_view(c.in).substr(i, 1))) end = i + 1;
    }
    EXPECT_EQ(end, c.end) << "a byte at a time";
  }
}

// ---- Call and control.json -------------------------------------------------

TEST_F(ServerTest, CallRoundTrips) {
  auto status = Call(info_, "GET", "/v1/status");
  ASSERT_TRUE(status) << status.error().Message();
  ASSERT_NE(status->Find("paired"), nullptr);
  EXPECT_TRUE(status->Find("paired")->AsBool());

  json::Value body = json::Value::Object();
  body.Set("reason", json::Value::String("from the command line"));
  auto paused = Call(info_, "POST", "/v1/pause", body);
  ASSERT_TRUE(paused) << paused.error().Message();
  EXPECT_EQ(Calls(), std::vector<std::string>{"pause:from the command line"});

  auto failed = Call(info_, "POST", "/v1/resume");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "local control: http 500: resume failed");

  Info wrong = info_;
  wrong.secret = std::string(64, 'f');
  auto refused = Call(wrong, "POST", "/v1/revoke");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "local control: http 401: bad local secret");
  const HTTPError* payload = As<HTTPError>(refused.error());
  ASSERT_NE(payload, nullptr);
  EXPECT_EQ(payload->status, 401);
  EXPECT_FALSE(Is(refused.error(), ErrNotRunning));
}

TEST(CallTest, NothingListeningIsNotRunning) {
  Info info;
  ASSERT_TRUE(StartNoting(Handlers{}, &info));  // and closed again at once
  auto r = Call(info, "GET", "/v1/status");
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsExactly(r.error(), ErrNotRunning));
  EXPECT_EQ(r.error().Message(), "the havelo-machine agent is not running");
}

// A listener that never answers holds a call only as long as its context.
TEST(CallTest, SilentListenerEndsWithTheContext) {
  // Connections queue; none is accepted.
  auto s = testsupport::BindLoopback(4);
  ASSERT_TRUE(s.fd.Valid());
  Info info{"127.0.0.1:" + std::to_string(s.port), std::string(64, 'a'), 1};

  const auto start = std::chrono::steady_clock::now();
  auto r = Call(info, "GET", "/v1/status", std::nullopt,
                {.ctx = rt::WithTimeout(rt::Background(), std::chrono::milliseconds(200)).first});
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsExactly(r.error(), ErrNotRunning));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
}

// Without a deadline of its own a call still ends: 10 s is the limit.
TEST(CallTest, SilentListenerEndsAfterTheCallLimit) {
  auto s = testsupport::BindLoopback(4);
  ASSERT_TRUE(s.fd.Valid());
  Info info{"127.0.0.1:" + std::to_string(s.port), std::string(64, 'a'), 1};

  const auto start = Clock::now();
  auto r = Call(info, "GET", "/v1/status", std::nullopt, {.ctx = rt::Background()});
  const auto took = Clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsExactly(r.error(), ErrNotRunning));
  EXPECT_GE(took, std::chrono::seconds(10));
  EXPECT_LT(took, std::chrono::seconds(60));
}

// Answers of something else on the port.
TEST(CallTest, ForeignAnswers) {
  http::testing::LoopbackServer other;
  other.Routes().Get("/moved", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/v1/status", 302);
  });
  other.Routes().Get("/v1/status", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{\"paired\":true}", "application/json");
  });
  other.Routes().Get("/plain", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("404 page not found\n", "text/plain");
  });
  other.Routes().Get("/number", [](const httplib::Request&, httplib::Response& res) {
    res.status = 409;
    res.set_content("{\"error\":1.5} and more", "application/json");
  });
  other.Routes().Get("/array", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("[1,2]", "application/json");
  });
  ASSERT_TRUE(other.Start());
  Info info{"127.0.0.1:" + std::to_string(other.Port()), "s", 1};

  // Something answered: the agent may well run, and the text says what
  // went wrong.
  auto moved = Call(info, "GET", "/moved");
  ASSERT_FALSE(moved);
  EXPECT_TRUE(IsExactly(moved.error(), ErrRedirect));
  EXPECT_EQ(moved.error().Message(), "local control: the listener answered with a redirect");

  auto plain = Call(info, "GET", "/plain");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().Message(), "local control: http 404: <nil>");

  auto number = Call(info, "GET", "/number");
  ASSERT_FALSE(number);
  EXPECT_EQ(number.error().Message(), "local control: http 409: 1.5");

  auto array = Call(info, "GET", "/array");
  ASSERT_TRUE(array);
  EXPECT_TRUE(array->IsNull());
}

// ---- Who is at the other end ----------------------------------------------

// `info` as a reader takes it whose controls may reach `uid`'s sockets.
Target TargetOf(const Info& info, uint32_t uid) { return Target{info, uid, ListenerFor(info, uid)}; }

// WhoIs of a connection made now to the address `t` names.
Peer WhoIsNow(const Target& t) {
  fs::Fd conn(ConnectTo(t.info.addr));
  EXPECT_TRUE(conn.Valid()) << "nothing to connect to at " << t.info.addr;
  return conn ? WhoIs(conn.Get(), t) : Peer::Other;
}

// A file as an earlier version wrote it: no user, no socket.
Info Earlier(Info info, bool withProcess) {
  info.uid.reset();
  info.socket = 0;
  if (!withProcess) {
    info.start = 0;
    info.boot.clear();
  }
  return info;
}

// The identity of a process of ours that has ended.
proc::Identity EndedProcess() {
  proc::Spec spec;
  spec.program = "/bin/true";
  auto p = proc::Start(spec);
  EXPECT_TRUE(p.has_value());
  if (!p) return {};
  auto id = proc::IdentityOf(p->Pid());
  EXPECT_TRUE(p->Wait().has_value());
  return id.value_or(proc::Identity{});
}

const char* Name(Peer p) {
  switch (p) {
    case Peer::Agent: return "agent";
    case Peer::Assumed: return "assumed";
    case Peer::Unasked: return "unasked";
    case Peer::Other: return "other";
  }
  return "?";
}

// The other end is told at its socket: the very listener the file names,
// or for an earlier version's file the one of its user that listened
// there when the file was read, whose process has not ended.
TEST(WhoIsTest, TheAgentsSocketAndNoOther) {
  Info agent;
  auto server = StartQuiet(&agent);
  ASSERT_TRUE(server.has_value()) << server.error().Message();
  const uint32_t self = ::geteuid();

  // A port whose listener of this user is not the one the file names: the
  // file of a server that has closed, whose port another took.
  Info gone;
  auto closed = StartQuiet(&gone);
  ASSERT_TRUE(closed.has_value());
  closed->reset();
  fs::Fd taker(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  ::setsockopt(taker.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const sockaddr_in at = testsupport::LoopbackAddr(PortOf(gone.addr));
  ASSERT_EQ(::bind(taker.Get(), reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(taker.Get(), 4), 0);
  Info ended = Earlier(agent, true);
  const proc::Identity endedId = EndedProcess();
  ended.pid = endedId.pid;
  ended.start = endedId.start;
  Info endedById = Earlier(ended, false);

  const struct {
    const char* name;
    Target target;
    Peer peer;
  } cases[] = {
      {"the agent's listener", TargetOf(agent, self), Peer::Agent},
      {"the agent's listener, asked for another user", TargetOf(agent, self + 1), Peer::Other},
      {"another listener of this user at the port", TargetOf(gone, self), Peer::Other},
      {"an earlier version's file", TargetOf(Earlier(agent, true), self), Peer::Agent},
      {"an earlier version's file naming its process by id alone", TargetOf(Earlier(agent, false), self),
       Peer::Agent},
      {"an earlier version's file, its process ended", TargetOf(ended, self), Peer::Other},
      {"an earlier version's file, its process ended, named by id alone", TargetOf(endedById, self),
       Peer::Other},
      {"an earlier version's file, another user's listener there when read",
       TargetOf(Earlier(agent, true), self + 1), Peer::Other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_STREQ(Name(WhoIsNow(c.target)), Name(c.peer));
  }

  // Another listener of this user took the port of an earlier version's
  // file after it was read: the connection is not the one it names.
  Target read = TargetOf(Earlier(gone, true), self);
  ASSERT_NE(read.listener, 0u);
  taker.Close();
  fs::Fd later(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ::setsockopt(later.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  ASSERT_EQ(::bind(later.Get(), reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(later.Get(), 4), 0);
  EXPECT_STREQ(Name(WhoIsNow(read)), Name(Peer::Other));
}

// A listener of another user's at the port is never the agent, whatever
// the file says and however the listener holds its connections back; an
// owner outside the reader's user namespace (the overflow uid) never
// counts either.
TEST(WhoIsTest, AnotherUsersListenerIsNeverTheAgent) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the listener becomes another user's";
  Info agent;
  auto server = StartQuiet(&agent);
  ASSERT_TRUE(server.has_value()) << server.error().Message();
  for (uid_t owner : {uid_t{4242}, net::OverflowUid()}) {
    for (bool defer : {false, true}) {
      SCOPED_TRACE(std::to_string(owner) + (defer ? " deferring accepts" : ""));
      testsupport::OtherUsersListener other(owner, {.deferAccept = defer});
      ASSERT_TRUE(other.Listening());
      Info named = agent;  // the agent's file, its port theirs
      named.addr = "127.0.0.1:" + std::to_string(other.Port());
      Info theirs = named;  // a file that names their very socket
      theirs.socket = other.Inode();
      std::vector<std::pair<std::string, Target>> cases = {
          {"the agent's file, for root", TargetOf(named, 0)},
          {"a file naming their socket, for root", TargetOf(theirs, 0)},
          {"an earlier version's file, for root", TargetOf(Earlier(named, true), 0)},
      };
      // Theirs for them, unless they are outside the reader's map.
      if (owner == net::OverflowUid())
        cases.push_back({"a file naming their socket, for them", TargetOf(theirs, owner)});
      for (const auto& [name, target] : cases) {
        SCOPED_TRACE(name);
        EXPECT_STREQ(Name(WhoIsNow(target)), Name(Peer::Other));
      }
      // Nothing reached them: what waits in their queue has sent nothing.
      EXPECT_EQ(other.Received(), "");
    }
  }
}

// Where socket diagnostics are refused, the process the file names
// decides: one that runs is the agent, one that has ended is not, and
// one that cannot be told is taken for it. The filter is the asking
// thread's.
TEST(WhoIsTest, WithoutSocketDiagnosticsTheProcessDecides) {
  Info agent;
  auto server = StartQuiet(&agent);
  ASSERT_TRUE(server.has_value()) << server.error().Message();
  const proc::Identity ended = EndedProcess();
  Info stopped = agent;
  stopped.pid = ended.pid;
  stopped.start = ended.start;
  const struct {
    const char* name;
    Info info;
    Peer peer;
  } cases[] = {
      {"its process runs", agent, Peer::Agent},
      {"its process has ended", stopped, Peer::Other},
      {"its process is named by its id alone", Earlier(agent, false), Peer::Assumed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Target t = TargetOf(c.info, ::geteuid());
    fs::Fd conn(ConnectTo(c.info.addr));
    ASSERT_TRUE(conn.Valid());
    bool refused = false;
    Peer peer = Peer::Agent;
    Status confirmed;
    std::thread([&] {
      refused = testsupport::RefuseSockDiag();
      peer = WhoIs(conn.Get(), t);
      confirmed = Confirm(conn.Get(), t);
    }).join();
    ASSERT_TRUE(refused);
    EXPECT_STREQ(Name(peer), Name(c.peer));
    EXPECT_EQ(confirmed.has_value(), c.peer != Peer::Other);
  }
}

TEST(InfoTest, WrittenPrivatelyAndReadBack) {
  testsupport::TempDir dir("localctl");
  const std::string path = fs::Join(dir.Path(), "control.json");
  const Info info{
      "127.0.0.1:4567", std::string(64, 'c'), 42, 7316, "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", 0, 9838};
  ASSERT_TRUE(WriteInfo(path, info));
  auto st = fs::Stat(path);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Perm(), 0600u);
  auto text = fs::ReadFile(path);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{\"addr\":\"127.0.0.1:4567\",\"secret\":\"" + std::string(64, 'c') +
                       "\",\"pid\":42,\"start\":7316,\"boot\":\"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0\","
                       "\"uid\":0,\"socket\":9838}");
  auto back = ReadInfo(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, info);
  // The record as the last version reads it, unknown keys and all.
  struct LastVersionInfo {
    std::string addr, secret;
    int64_t pid = 0;
    uint64_t start = 0;
    std::string boot;
    static constexpr auto JsonFields() {
      return json::Fields(json::F("addr", &LastVersionInfo::addr),
                          json::F("secret", &LastVersionInfo::secret), json::F("pid", &LastVersionInfo::pid),
                          json::F("start", &LastVersionInfo::start, json::kOmitEmpty),
                          json::F("boot", &LastVersionInfo::boot, json::kOmitEmpty));
    }
  };
  auto last = json::Decode<LastVersionInfo>(*text);
  ASSERT_TRUE(last.has_value()) << last.error().Message();
  EXPECT_EQ(last->addr, info.addr);
  EXPECT_EQ(last->secret, info.secret);
  EXPECT_EQ(last->pid, 42);
  EXPECT_EQ(last->start, 7316u);
  EXPECT_EQ(last->boot, info.boot);
  // Written without its process's start and boot, its user or its socket,
  // as by an earlier version: the same three fields as ever.
  ASSERT_TRUE(WriteInfo(path, Info{"127.0.0.1:4567", std::string(64, 'c'), 42}));
  EXPECT_EQ(fs::ReadFile(path).value_or(""),
            "{\"addr\":\"127.0.0.1:4567\",\"secret\":\"" + std::string(64, 'c') + "\",\"pid\":42}");

  // Root takes the user the file records, and for an earlier version's
  // file the owner it shows; anyone else takes itself.
  const uint32_t self = ::geteuid();
  EXPECT_EQ(AgentUid(info, 4242), self == 0 ? 0u : self);
  EXPECT_EQ(AgentUid(Info{.uid = 501}, 4242), self == 0 ? 501u : self);
  EXPECT_EQ(AgentUid(Info{}, 4242), self == 0 ? 4242u : self);
  if (self == 0) {
    // An earlier version's file naming this very process: its user.
    auto me = proc::IdentityOf(::getpid());
    ASSERT_TRUE(me.has_value());
    EXPECT_EQ(AgentUid(Info{.pid = me->pid, .start = me->start, .boot = me->boot}, 4242), 0u);
  }
  auto target = ReadTarget(path);
  ASSERT_TRUE(target.has_value()) << target.error().Message();
  EXPECT_EQ(target->uid, self);  // the file is this process's own

  // A file that cannot be read means no agent; one that does not decode
  // says why.
  ASSERT_TRUE(fs::WriteFileAtomic(fs::Join(dir.Path(), "garbage.json"), "{\"addr\":", 0600));
  auto garbage = ReadInfo(fs::Join(dir.Path(), "garbage.json"));
  ASSERT_FALSE(garbage);
  EXPECT_FALSE(Is(garbage.error(), ErrNotRunning)) << garbage.error().Message();
  EXPECT_FALSE(garbage.error().Message().empty());
  auto missing = ReadInfo(fs::Join(dir.Path(), "missing.json"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsExactly(missing.error(), ErrNotRunning));
  ASSERT_EQ(::symlink(path.c_str(), fs::Join(dir.Path(), "link.json").c_str()), 0);
  auto linked = ReadInfo(fs::Join(dir.Path(), "link.json"));
  ASSERT_FALSE(linked);
  EXPECT_TRUE(IsExactly(linked.error(), ErrNotRunning));
}

// A fifo in control.json's place, with no writer: reading returns at once
// instead of waiting for one for ever.
TEST(InfoTest, FifoDoesNotHang) {
  testsupport::TempDir dir("localctl");
  const std::string path = fs::Join(dir.Path(), "control.json");
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  auto reading = std::async(std::launch::async, [&] { return ReadInfo(path); });
  if (reading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // Release the reader so the test ends, then fail.
    fs::Fd writer(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    writer.Close();
    ADD_FAILURE() << "reading a fifo waited for a writer";
  }
  auto r = reading.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsExactly(r.error(), ErrNotRunning)) << r.error().Message();
}

}  // namespace
}  // namespace hv::machine::localctl
