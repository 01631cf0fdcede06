/*
 * Runs DoLoopback and DialLoopback over real sockets against RawServer, which writes a scripted
 * answer byte for byte and so can send answers that no proper HTTP server would. The server thread
 * takes one connection at a time: it reads the request, records it, answers, then waits for the
 * client to close before it accepts the next. Since a request is recorded before its answer goes
 * out, a test that has its response can look at Requests() without waiting.
 */
#include "base/http/loopback.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/fs/fd.h"
#include "testing/support/loopback_socket.h"

namespace hv::http {
namespace {

using namespace std::chrono_literals;

// A server on 127.0.0.1 that answers every connection with the same bytes
// and records the requests it read. With `hold` it then keeps the
// connection open until the client closes it; otherwise it closes its side.
class RawServer {
 public:
  struct Script {
    std::string answer;
    bool hold = false;
    bool trickle = false;  // one byte per write, to split every read
  };

  // The thread starts in the body, after every member has been initialised, so Serve may use
  // stop_, mu_ and requests_ although they are declared after thread_.
  explicit RawServer(Script script) : script_(std::move(script)) {
    auto s = testsupport::BindLoopback(16);
    EXPECT_TRUE(s.fd.Valid());
    fd_ = std::move(s.fd);
    port_ = s.port;
    thread_ = std::thread([this] { Serve(); });
  }
  // stop_ is set before the join because Serve leaves its loops only when it sees it; its polls
  // wait 20 ms at most, so it soon looks again.
  ~RawServer() {
    stop_ = true;
    thread_.join();
  }

  std::string Url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_.Get(), POLLIN, 0};
      // A timeout gives 0 and a failure -1; both go back to look at stop_, which a blocking accept
      // would never do.
      if (::poll(&p, 1, 20) != 1) continue;
      fs::Fd conn(::accept4(fd_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) continue;
      std::string req = ReadRequest(conn.Get());
      {
        std::lock_guard<std::mutex> lock(mu_);
        // A connection closed without a byte is recorded too, as "", which lets tests tell a
        // silent connection from none.
        requests_.push_back(req);
      }
      if (script_.trickle) {
        for (char c : script_.answer) {
          (void)!::send(conn.Get(), &c, 1, MSG_NOSIGNAL);
          std::this_thread::sleep_for(1ms);
        }
      } else {
        (void)!::send(conn.Get(), script_.answer.data(), script_.answer.size(), MSG_NOSIGNAL);
      }
      // Ends only the sending side, so the client reads the answer and then its end. Closing
      // outright with received bytes still unread could reset the connection and lose the answer.
      if (!script_.hold) ::shutdown(conn.Get(), SHUT_WR);
      // Until the client closes (or the test ends).
      while (!stop_ && ReadSome(conn.Get(), 20) != 0) {
      }
    }
  }

  // Up to the blank line and the body its Content-Length announces.
  std::string ReadRequest(int fd) {
    std::string got;
    size_t want = std::string::npos;
    while (!stop_ && (want == std::string::npos || got.size() < want)) {
      char buf[4096];
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) != 1) continue;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
      const size_t end = got.find("\r\n\r\n");
      // The total is known once the blank line is in: its 4 bytes count with the header, then the
      // body's length is added. The `cl < end` test keeps a match inside the body from counting.
      if (want == std::string::npos && end != std::string::npos) {
        want = end + 4;
        const size_t cl = got.find("Content-Length: ");
        if (cl != std::string::npos && cl < end) want += std::stoul(got.substr(cl + 16));
      }
    }
    return got;
  }

  // -1 when nothing came within `ms`, 0 at the end.
  static ssize_t ReadSome(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return -1;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read error counts as the end, so a connection the client reset does not keep Serve
    // waiting.
    return n < 0 ? 0 : n;
  }

  Script script_;
  fs::Fd fd_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> requests_;
};

Request Get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

// Each short answer is served twice, whole and one byte at a time, to show that the result does
// not depend on how the bytes are split into reads.
TEST(Loopback, ReadsAnswers) {
  struct Case {
    const char* name;
    std::string answer;
    int status;
    std::string body;
    std::vector<Header> headers = {};  // some of the answer's, checked by name
  };
  // More than the 64 KiB that ReadBody asks for at once, so it takes at least two reads.
  const std::string big(100000, 'b');
  const std::vector<Case> cases = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\nConnection: close\r\n\r\n"
                 "{\"ok\":true}", 200, "{\"ok\":true}", {{"content-type", "application/json"}}},
      {"no reason, no body", "HTTP/1.1 204\r\n\r\n", 204, ""},
      {"bare newlines, 1.0", "HTTP/1.0 404 Not Found\nContent-Length: 3\n\nabc", 404, "abc"},
      {"to the end", "HTTP/1.1 500 Internal Server Error\r\n\r\nall of it\n", 500, "all of it\n"},
      {"bytes past the length", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokEXTRA", 200, "ok"},
      {"interim answer skipped", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok",
       201, "ok"},
      {"values trimmed", "HTTP/1.1 200 OK\r\nX-A:   v w \t\r\nX-B:\r\nContent-Length: 0\r\n\r\n", 200, "",
       {{"X-A", "v w"}, {"x-b", ""}}},
      {"same length twice", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nz", 200, "z"},
      {"large body", "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + big, 200, big},
      {"redirect", "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n", 302, "",
       {{"Location", "/elsewhere"}}},
  };
  for (const Case& c : cases) {
    for (bool trickle : {false, true}) {
      // Trickling sleeps 1 ms per byte, so the 100000-byte body alone would take at least 100
      // seconds.
      if (trickle && c.answer.size() > 1000) continue;
      SCOPED_TRACE(std::string(c.name) + (trickle ? " (trickled)" : ""));
      RawServer server({c.answer, false, trickle});
      auto resp = DoLoopback(rt::Background(), Get(server.Url("/v1/status")), {.bodyLimit = 1 << 20});
      ASSERT_TRUE(resp.has_value()) << resp.error().Message();
      EXPECT_EQ(resp->status, c.status);
      EXPECT_EQ(resp->body, c.body);
      EXPECT_FALSE(resp->bodyOverflow);
      for (const Header& h : c.headers) EXPECT_EQ(resp->headers.Get(h.name), h.value) << h.name;
    }
  }
}

// A stream that ends between lines or within an announced body gives ErrUnexpectedEOF; bytes that
// arrived but cannot be parsed give ErrMalformedResponse. "HTTP/1.1 200" cut there is a whole
// status line to the parser, so the error comes from the next line.
TEST(Loopback, RefusesBrokenAnswers) {
  struct Case {
    const char* name;
    std::string answer;
    const Sentinel& want;
  };
  const std::vector<Case> cases = {
      {"nothing", "", ErrUnexpectedEOF},
      {"cut in the status line", "HTTP/1.1 200", ErrUnexpectedEOF},
      // A line cut short is read as it stands: here it is no header.
      {"cut in a header name", "HTTP/1.1 200 OK\r\nContent-Le", ErrMalformedResponse},
      {"cut after a header value", "HTTP/1.1 200 OK\r\nContent-Length: 1", ErrUnexpectedEOF},
      {"cut before the blank line", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n", ErrUnexpectedEOF},
      {"body shorter than its length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", ErrUnexpectedEOF},
      {"body missing", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n", ErrUnexpectedEOF},
      {"not HTTP/1", "HTTP/2 200 OK\r\n\r\n", ErrMalformedResponse},
      {"not HTTP", "ICY 200 OK\r\n\r\n", ErrMalformedResponse},
      {"two-digit status", "HTTP/1.1 20 OK\r\n\r\n", ErrMalformedResponse},
      {"status not a number", "HTTP/1.1 2x0 OK\r\n\r\n", ErrMalformedResponse},
      {"status glued to reason", "HTTP/1.1 200OK\r\n\r\n", ErrMalformedResponse},
      {"status below 100", "HTTP/1.1 099 Low\r\n\r\n", ErrMalformedResponse},
      {"header without colon", "HTTP/1.1 200 OK\r\nno colon\r\n\r\n", ErrMalformedResponse},
      {"folded header", "HTTP/1.1 200 OK\r\nX-A: a\r\n b\r\n\r\n", ErrMalformedResponse},
      {"space in a name", "HTTP/1.1 200 OK\r\nBad Name: x\r\n\r\n", ErrMalformedResponse},
      {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", ErrMalformedResponse},
      {"length not a number", "HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\nab", ErrMalformedResponse},
      {"length too large", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n", ErrMalformedResponse},
      {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", ErrMalformedResponse},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", ErrMalformedResponse},
      {"header too large", "HTTP/1.1 200 OK\r\nX-Big: " + std::string(kMaxLoopbackHeader, 'x') + "\r\n\r\n",
       ErrMalformedResponse},
      {"too many header lines",
       [] {
         // Each piece here is 17 bytes, so no line is long by itself; the loop stops at 3856
         // pieces, 65552 bytes, just past the 65536 allowed. This checks that the budget runs on
         // from line to line.
         std::string s = "HTTP/1.1 200 OK\r\n";
         while (s.size() <= kMaxLoopbackHeader) s += "X-A: 0123456789\r\n";
         return s + "\r\n";
       }(),
       ErrMalformedResponse},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server({c.answer});
    const std::string url = server.Url("/x");
    // A client that kept waiting would end here with DeadlineExceeded, which is not the wanted
    // sentinel, rather than hang the run.
    auto resp = DoLoopback(rt::Background(), Get(url), {.timeout = 10s});
    ASSERT_FALSE(resp.has_value()) << resp->status;
    EXPECT_TRUE(Is(resp.error(), c.want)) << resp.error().Message();
    EXPECT_TRUE(resp.error().Message().starts_with("GET \"" + url + "\": ")) << resp.error().Message();
  }
}

// `got` is the limit plus one when the body overflows, so a limit of 8 leaves 9 bytes. A limit of
// 0 is a real limit, not an absent one, and leaves 1. 204 and 304 give no body, even with the
// Content-Length of 20 that the 304 carries.
TEST(Loopback, BodyLimit) {
  struct Case {
    const char* name;
    std::string answer;
    size_t limit;
    bool overflow;
    size_t got;
  };
  const std::string twenty(20, 'x');
  const std::vector<Case> cases = {
      {"length above", "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n" + twenty, 8, true, 9},
      {"length far above, body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + twenty, 8, true, 9},
      {"length at the limit", "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n" + twenty, 20, false, 20},
      {"to the end, above", "HTTP/1.1 200 OK\r\n\r\n" + twenty, 8, true, 9},
      {"empty limit", "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n" + twenty, 0, true, 1},
      {"no content", "HTTP/1.1 204 No Content\r\n\r\n", 8, false, 0},
      {"not modified", "HTTP/1.1 304 Not Modified\r\nContent-Length: 20\r\n\r\n", 8, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The server holds on: an answer complete or over the limit must not
    // wait for more.
    RawServer server({c.answer, true});
    // The server never closes first here, so a client that waited for more than was sent would hit
    // the 10 s timeout and fail.
    auto resp = DoLoopback(rt::Background(), Get(server.Url("/")), {.bodyLimit = c.limit, .timeout = 10s});
    ASSERT_TRUE(resp.has_value()) << resp.error().Message();
    EXPECT_EQ(resp->bodyOverflow, c.overflow);
    EXPECT_EQ(resp->body.size(), c.got);
  }
  // A body read to the end at exactly the limit is whole.
  RawServer server({"HTTP/1.1 200 OK\r\n\r\n" + twenty});
  // With no length, ReadBody asks for up to 21 bytes and meets the end after 20; only that end
  // shows that nothing follows, so this server must not hold.
  auto resp = DoLoopback(rt::Background(), Get(server.Url("/")), {.bodyLimit = 20, .timeout = 10s});
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_FALSE(resp->bodyOverflow);
  EXPECT_EQ(resp->body, twenty);
}

// Compares whole requests byte for byte: the query is sent but the fragment is not, the caller's
// headers keep their order and spelling, and the 18-byte body is announced as such.
TEST(Loopback, SendsOneFramedRequest) {
  RawServer server({"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"});
  const std::string url = server.Url("/v1/pause?x=1#frag");
  Request post;
  post.method = "POST";
  post.url = url;
  post.headers = {{"x-secret", "abc"}, {"Content-Type", "application/json"}};
  post.body = "{\"reason\":\"lunch\"}";
  Request empty;
  empty.method = "POST";
  empty.url = server.Url("");
  ASSERT_TRUE(DoLoopback(rt::Background(), post).has_value());
  ASSERT_TRUE(DoLoopback(rt::Background(), Get(server.Url("/v1/status"))).has_value());
  ASSERT_TRUE(DoLoopback(rt::Background(), empty).has_value());

  const std::string host = url.substr(7, url.find('/', 7) - 7);
  const std::vector<std::string> want = {
      "POST /v1/pause?x=1 HTTP/1.1\r\nHost: " + host +
          "\r\nx-secret: abc\r\nContent-Type: application/json\r\nContent-Length: 18\r\nConnection: close\r\n\r\n"
          "{\"reason\":\"lunch\"}",
      "GET /v1/status HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
  };
  // The order is fixed, since each call returns only after its answer and the server records a
  // request before it answers.
  EXPECT_EQ(server.Requests(), want);
}

// Once connected the caller has its say, given the connected socket: a
// refusal ends the exchange with not a byte sent.
TEST(Loopback, SendsNothingWhenTheConnectedCheckRefuses) {
  RawServer server({"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"});
  const std::string host = server.Url("").substr(7);
  const Sentinel gone{"the listener is not ours any more"};
  std::vector<std::string> peers;
  // Asks the socket itself who is at the other end, which works only if the callback is given a
  // connected one.
  auto peerOf = [&](int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
    peers.push_back(std::string(text) + ":" + std::to_string(ntohs(sa.sin_port)));
  };
  auto refused = DoLoopback(rt::Background(), Get(server.Url("/v1/pause")), {}, [&](int fd) -> Status {
    peerOf(fd);
    return Error(gone);
  });
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(Is(refused.error(), gone)) << refused.error().Message();
  auto sent = DoLoopback(rt::Background(), Get(server.Url("/v1/status")), {}, [&](int fd) -> Status {
    peerOf(fd);
    return Ok();
  });
  ASSERT_TRUE(sent.has_value()) << sent.error().Message();
  EXPECT_EQ(peers, (std::vector<std::string>{host, host}));
  // The refused exchange did connect, so the server recorded it as an empty request.
  EXPECT_EQ(server.Requests(), (std::vector<std::string>{"", "GET /v1/status HTTP/1.1\r\nHost: " + host +
                                                                 "\r\nConnection: close\r\n\r\n"}));
}

// A dial alone connects and sends nothing; where nothing listens it fails
// as an exchange would.
TEST(Loopback, DialSendsNothing) {
  RawServer server({"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"});
  {
    // The inner scope closes the connection. While it stayed open the server would still be
    // reading from it and would not accept the next one.
    auto conn = DialLoopback(rt::Background(), server.Url("/"), std::chrono::seconds(10));
    ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  }
  // Served after the dial's connection, which the server reads to its end.
  ASSERT_TRUE(DoLoopback(rt::Background(), Get(server.Url("/v1/status"))).has_value());
  const std::string host = server.Url("").substr(7);
  EXPECT_EQ(server.Requests(), (std::vector<std::string>{"", "GET /v1/status HTTP/1.1\r\nHost: " + host +
                                                                 "\r\nConnection: close\r\n\r\n"}));
  auto refused = DialLoopback(rt::Background(), "http://127.0.0.1:1/", std::chrono::seconds(10));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "dial tcp 127.0.0.1:1: connect: connection refused");
  auto far = DialLoopback(rt::Background(), "http://10.0.0.1:80/", std::chrono::seconds(10));
  ASSERT_FALSE(far.has_value());
  // This URL is refused by ParseTarget before any dial, so the text has no "dial tcp" before it.
  EXPECT_EQ(far.error().Message(), "10.0.0.1 is not a loopback address");
}

TEST(Loopback, RefusesUnsent) {
  RawServer server({"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"});
  struct Case {
    const char* name;
    Request req;
  };
  auto with = [&](std::string method, std::string path, Header h) {
    Request r;
    r.method = std::move(method);
    r.url = server.Url(path);
    if (!h.name.empty()) r.headers.push_back(std::move(h));
    return r;
  };
  const std::vector<Case> cases = {
      {"another host", Get("http://10.0.0.1:80/")},
      {"a name", Get("http://localhost:80/")},
      {"a name that starts like loopback", Get("http://127.0.0.1.example:80/")},
      {"user info", Get("http://u@127.0.0.1:80/")},
      {"tls", Get("https://127.0.0.1:443/")},
      {"bad port", Get("http://127.0.0.1:99999/")},
      {"signed port", Get("http://127.0.0.1:+80/")},
      {"unclosed bracket", Get("http://[::1:80/")},
      {"other IPv6", Get("http://[fe80::1]:80/")},
      {"method with a space", with("GE T", "/", {})},
      {"empty method", with("", "/", {})},
      {"space in the path", with("GET", "/a b", {})},
      {"newline in a value", with("GET", "/", {"x-a", "v\r\nX-Injected: 1"})},
      {"newline in a name", with("GET", "/", {"x-a\r\nx-b", "v"})},
      {"own length", with("POST", "/", {"content-length", "5"})},
      {"own host", with("GET", "/", {"Host", "example.com"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = DoLoopback(rt::Background(), c.req, {.timeout = 5s});
    EXPECT_FALSE(resp.has_value());
  }
  EXPECT_TRUE(server.Requests().empty());
}

TEST(Loopback, Deadlines) {
  // Accepts and reads, never answers.
  RawServer silent({"", true});
  // Answers the header, then holds the body back.
  RawServer stalled({"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nab", true});
  // Answers with a body that ends only with the connection.
  RawServer endless({"HTTP/1.1 200 OK\r\n\r\nab", true});

  // Each server stalls a different read: the status line, the 3 bytes missing from an announced
  // body of 5, and a body that only the connection's end would finish.
  for (RawServer* server : {&silent, &stalled, &endless}) {
    const auto start = std::chrono::steady_clock::now();
    auto resp = DoLoopback(rt::Background(), Get(server->Url("/")), {.timeout = 200ms});
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(resp.has_value());
    EXPECT_TRUE(Is(resp.error(), rt::DeadlineExceeded)) << resp.error().Message();
    // The lower bound shows that the call waited for its deadline; the upper one is wide to allow
    // for a slow machine.
    EXPECT_GE(took, 200ms);
    EXPECT_LT(took, 10s);
  }

  {
    // The context's 200 ms is the earlier limit here, and Until takes it over the 60 s timeout.
    auto [ctx, cancel] = rt::WithTimeout(rt::Background(), 200ms);
    auto resp = DoLoopback(ctx, Get(silent.Url("/")), {.timeout = 60s});
    ASSERT_FALSE(resp.has_value());
    EXPECT_TRUE(Is(resp.error(), rt::DeadlineExceeded)) << resp.error().Message();
  }
  {
    auto [ctx, cancel] = rt::WithCancel(rt::Background());
    std::thread canceller([cancel = cancel] {
      std::this_thread::sleep_for(100ms);
      cancel();
    });
    // If the cancel were not noticed while the client waits for an answer, the timeout would end
    // the call with DeadlineExceeded instead of Canceled.
    auto resp = DoLoopback(ctx, Get(silent.Url("/")), {.timeout = 60s});
    // Joined before the assertions, because ASSERT_FALSE returns from the test on failure and
    // destroying a thread that is still joinable ends the program.
    canceller.join();
    ASSERT_FALSE(resp.has_value());
    EXPECT_TRUE(Is(resp.error(), rt::Canceled)) << resp.error().Message();
    // Ended already: nothing is sent.
    const size_t before = silent.Requests().size();
    EXPECT_TRUE(Is(DoLoopback(ctx, Get(silent.Url("/"))).error(), rt::Canceled));
    EXPECT_EQ(silent.Requests().size(), before);
  }
}

TEST(Loopback, NothingListening) {
  // A port that was just free.
  auto s = testsupport::BindLoopback(0);
  ASSERT_TRUE(s.fd.Valid());
  const std::string url = "http://127.0.0.1:" + std::to_string(s.port) + "/";
  // Closed only after its number has been put in the URL, so the connect finds no listener and is
  // refused.
  s.fd.Close();
  auto resp = DoLoopback(rt::Background(), Get(url), {.timeout = 5s});
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().Message(), "GET \"" + url + "\": dial tcp " + url.substr(7, url.size() - 8) +
                                        ": connect: connection refused");
}

}  // namespace
}  // namespace hv::http
