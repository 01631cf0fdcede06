#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "base/http/http.h"
#include "base/http/test_server.h"
#include "base/rt/context.h"
#include "testing/support/scoped_env.h"

namespace hv::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::LoopbackServer;

// Serves the routes the tests share. Handlers that wait return as soon as
// the fixture ends, so stopping the server never waits on them.
class ClientTest : public ::testing::Test {
 protected:
  ClientTest() {
    std::signal(SIGPIPE, SIG_IGN);
    auto& r = server_.Routes();
    r.set_keep_alive_max_count(1000);
    r.Get("/echo", [this](const httplib::Request& req, httplib::Response& res) { Echo(req, res); });
    r.Post("/echo", [this](const httplib::Request& req, httplib::Response& res) { Echo(req, res); });
    r.Put("/echo", [this](const httplib::Request& req, httplib::Response& res) { Echo(req, res); });
    r.Delete("/echo", [this](const httplib::Request& req, httplib::Response& res) { Echo(req, res); });
    r.Get("/hang", [this](const httplib::Request&, httplib::Response& res) {
      SleepUnlessStopping(10s);
      res.set_content("late", "text/plain");
    });
    r.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [this](size_t offset, httplib::DataSink& sink) {
        if (offset == 0) {
          if (!sink.write("first", 5)) return false;
          if (!firstBytesSent_.exchange(true)) firstBytes_.set_value();
        }
        // A byte now and then until the client goes away.
        for (int i = 0; i < 500 && !stopping_; ++i) {
          SleepUnlessStopping(20ms);
          if (!sink.write(".", 1)) return false;
        }
        return false;
      });
    });
    r.Get(R"(/bytes/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::string(std::stoul(req.matches[1]), 'b'), "application/octet-stream");
    });
    r.Get("/redirect", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/target", 302);
    });
    r.Get(R"(/chain/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      int n = std::stoi(req.matches[1]);
      if (n == 0) {
        res.set_content("end", "text/plain");
      } else {
        res.set_redirect("/chain/" + std::to_string(n - 1), 302);
      }
    });
    r.Get("/target", [this](const httplib::Request&, httplib::Response& res) {
      ++targetHits_;
      res.set_content("target", "text/plain");
    });
    // Requests that came through us as a proxy: the request line holds
    // the absolute URL.
    r.Get(R"(http://.*)", [this](const httplib::Request&, httplib::Response& res) {
      ++proxied_;
      res.set_content("via proxy", "text/plain");
    });
    r.Get("/gone", [](const httplib::Request&, httplib::Response& res) {
      res.status = 410;
      res.set_content("gone for good", "text/plain");
    });
    r.Get("/port", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::to_string(req.remote_port), "text/plain");
    });
    EXPECT_TRUE(server_.Start());
  }

  ~ClientTest() override {
    stopping_ = true;
    server_.Stop();
  }

  // Body: method, then each request header as "name: value" lines, then
  // the request body. The response carries two Set-Cookie headers.
  static void Echo(const httplib::Request& req, httplib::Response& res) {
    std::string out = req.method + "\n";
    for (const auto& [name, value] : req.headers) {
      if (name.rfind("X-", 0) == 0 || name == "Content-Length") {
        out += name + ": " + value + "\n";
      }
    }
    out += "\n" + req.body;
    res.set_header("Set-Cookie", "a=1");
    res.set_header("Set-Cookie", "b=2");
    res.set_header("X-Mixed-Case", "yes");
    res.set_content(out, "text/plain");
  }

  void SleepUnlessStopping(std::chrono::milliseconds total) {
    auto end = Clock::now() + total;
    while (!stopping_ && Clock::now() < end) std::this_thread::sleep_for(5ms);
  }

  std::string Url(std::string_view path) const { return server_.Url(path); }

  LoopbackServer server_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> targetHits_{0};
  std::atomic<int> proxied_{0};
  std::atomic<bool> firstBytesSent_{false};
  std::promise<void> firstBytes_;
};

template <class T>
std::string Text(const Result<T>& r) {
  return r.has_value() ? "ok" : r.error().Message();
}

TEST_F(ClientTest, RoundTripWithHeaders) {
  // The server lists headers sorted by name (the exact order on the wire
  // is checked in ClientWire).
  const std::string sent = "X-One: 1\nX-Two: a\nX-Two: b\n";
  struct Case {
    std::string method, body, want;
  };
  const Case cases[] = {
      {"GET", "", "GET\n" + sent + "\n"},
      {"POST", "{\"k\":1}", "POST\nContent-Length: 7\n" + sent + "\n{\"k\":1}"},
      {"POST", "", "POST\nContent-Length: 0\n" + sent + "\n"},
      {"PUT", "data", "PUT\nContent-Length: 4\n" + sent + "\ndata"},
      {"DELETE", "", "DELETE\n" + sent + "\n"},
  };
  Client client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.body);
    Request req{c.method, Url("/echo"), {{"X-Two", "a"}, {"X-One", "1"}, {"X-Two", "b"}}, c.body};
    auto resp = client.Do(rt::Background(), req);
    ASSERT_TRUE(resp.has_value()) << Text(resp);
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body, c.want);
    EXPECT_FALSE(resp->bodyOverflow);
    EXPECT_EQ(resp->headers.Get("x-mixed-case"), "yes");
    EXPECT_EQ(resp->headers.Get("CONTENT-TYPE"), "text/plain");
    EXPECT_EQ(resp->headers.Values("set-cookie"), (std::vector<std::string>{"a=1", "b=2"}));
    EXPECT_FALSE(resp->headers.Has("Location"));
    EXPECT_EQ(resp->url, Url("/echo"));
  }
}

// Accepts one connection on 127.0.0.1, keeps the request head exactly as
// it arrived, reads the body and answers 204.
class RawCapture {
 public:
  RawCapture() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(listen(fd_, 1), 0);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { head_.set_value(Serve()); });
  }
  ~RawCapture() {
    thread_.join();
    close(fd_);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/raw"; }
  std::string Head() { return head_.get_future().get(); }

 private:
  std::string Serve() {
    int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return {};
    std::string in;
    char buf[65536];
    size_t headEnd = std::string::npos;
    size_t want = std::string::npos;
    while (want == std::string::npos || in.size() < want) {
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
      if (headEnd == std::string::npos && (headEnd = in.find("\r\n\r\n")) != std::string::npos) {
        auto cl = in.find("Content-Length: ");
        size_t bodyLen = cl < headEnd ? std::stoul(in.substr(cl + 16)) : 0;
        want = headEnd + 4 + bodyLen;
      }
    }
    const char reply[] = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(write(c, reply, sizeof reply - 1), static_cast<ssize_t>(sizeof reply - 1));
    close(c);
    return in.substr(0, headEnd == std::string::npos ? in.size() : headEnd + 2);
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::promise<std::string> head_;
};

TEST(ClientWire, RequestHeadAsSent) {
  struct Case {
    const char* name;
    ClientOptions options;
    Request req;
    std::vector<std::string> lines;   // appear in this order
    std::vector<std::string> absent;  // header names never sent
  };
  const std::string big(2 << 20, 'x');  // large enough for libcurl to want 100-continue
  const Case cases[] = {
      {"order, repeats and empty values",
       {},
       {"GET", "", {{"X-Two", "a"}, {"X-One", "1"}, {"X-Two", "b"}, {"X-Empty", ""}}},
       {"GET /raw HTTP/1.1", "X-Two: a", "X-One: 1", "X-Two: b", "X-Empty:"},
       {"Expect:", "Accept-Encoding:", "User-Agent:"}},
      {"user agent, no 100-continue, no compression unless asked",
       {.userAgent = "havelo-test/1"},
       {"POST", "", {{"Content-Type", "text/plain"}}, big},
       {"POST /raw HTTP/1.1", "User-Agent: havelo-test/1", "Content-Type: text/plain",
        "Content-Length: 2097152"},
       {"Expect:", "Accept-Encoding:"}},
      {"compression when asked", {.acceptEncoding = true}, {"PATCH", ""}, {"PATCH /raw HTTP/1.1", "Accept-Encoding: "}, {}},
      {"an untyped body is not labelled a form",
       {},
       {"POST", "", {}, ""},
       {"POST /raw HTTP/1.1", "Content-Length: 0"},
       {"Content-Type:"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawCapture raw;
    Request req = c.req;
    req.url = raw.Url();
    Client client(c.options);
    auto resp = client.Do(rt::Background(), req, DoOptions{.timeout = 10s});
    ASSERT_TRUE(resp.has_value()) << Text(resp);
    EXPECT_EQ(resp->status, 204);
    std::string head = raw.Head();
    size_t at = 0;
    for (const auto& line : c.lines) {
      size_t found = head.find(line, at);
      EXPECT_NE(found, std::string::npos) << line << " in order in\n" << head;
      if (found != std::string::npos) at = found + line.size();
    }
    for (const auto& name : c.absent) {
      EXPECT_EQ(head.find("\r\n" + name), std::string::npos) << name << " in\n" << head;
    }
  }
}

TEST_F(ClientTest, RefusesRequestsThatWouldInjectHeaders) {
  struct Case {
    Request req;
    std::string want;
  };
  const Case cases[] = {
      {{"GET /x HTTP/1.1\r\nX-Evil: 1\r\n", Url("/echo")}, "invalid method"},
      {{"GET", Url("/echo"), {{"X-A\r\nX-Evil", "1"}}}, "invalid header field name \"X-A\\r\\nX-Evil\""},
      {{"GET", Url("/echo"), {{"X-A", "1\r\nX-Evil: 1"}}}, "invalid header field value for \"X-A\""},
      {{"GET", Url("/echo"), {{"", "1"}}}, "invalid header field name \"\""},
  };
  Client client;
  for (const auto& c : cases) {
    auto resp = client.Do(rt::Background(), c.req);
    ASSERT_FALSE(resp.has_value());
    EXPECT_NE(resp.error().Message().find(c.want), std::string::npos) << resp.error().Message();
  }
}

TEST_F(ClientTest, ReusesConnections) {
  Client client;
  std::set<std::string> ports;
  for (int i = 0; i < 5; ++i) {
    auto resp = client.Do(rt::Background(), Request{"GET", Url("/port")});
    ASSERT_TRUE(resp.has_value()) << Text(resp);
    ports.insert(resp->body);
  }
  EXPECT_EQ(ports.size(), 1u);
}

TEST_F(ClientTest, ConcurrentRequestsFromManyThreads) {
  Client client;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        std::string body = std::to_string(t) + "/" + std::to_string(i);
        auto resp = client.Do(rt::Background(), Request{"POST", Url("/echo"), {}, body});
        if (resp && resp->status == 200 && resp->body.ends_with("\n\n" + body)) ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok, 100);
}

TEST_F(ClientTest, CancelMidBodyEndsPromptly) {
  Client client;
  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  auto first = firstBytes_.get_future();
  std::atomic<int64_t> cancelledAt{0};
  std::thread canceller([&, cancelFn = cancel] {
    first.wait();
    // Usually the first bytes are in the client by now; a cancel that comes
    // before them ends the request the same way, so the answer is the same.
    std::this_thread::sleep_for(50ms);
    cancelledAt = Clock::now().time_since_epoch().count();
    cancelFn();
  });
  auto resp = client.Do(ctx, Request{"GET", Url("/slow")});
  auto returnedAt = Clock::now();
  canceller.join();
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(Is(resp.error(), rt::Canceled));
  EXPECT_FALSE(Is(resp.error(), rt::DeadlineExceeded));
  EXPECT_EQ(resp.error().Message(), "Get \"" + Url("/slow") + "\": context canceled");
  // Well before the body's end, 10 s on: whatever the machine's load, it
  // was the cancel that ended the request.
  auto latency = returnedAt - Clock::time_point(Clock::duration(cancelledAt.load()));
  EXPECT_LT(latency, 5s);
}

TEST_F(ClientTest, EndedContextSendsNothing) {
  Client client;
  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  cancel();
  auto resp = client.Do(ctx, Request{"GET", Url("/target")});
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(Is(resp.error(), rt::Canceled));
  EXPECT_EQ(targetHits_, 0);
}

TEST_F(ClientTest, DeadlineIsTheEarlierOfContextAndTimeout) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds ctxTimeout;  // zero: no deadline on the context
    std::chrono::nanoseconds clientTimeout;
    std::optional<std::chrono::nanoseconds> requestTimeout;
  };
  const Case cases[] = {
      {"context", 200ms, 0ns, std::nullopt},
      {"client default", 0ns, 200ms, std::nullopt},
      {"request over client", 0ns, 30s, 200ms},
      {"request under context", 30s, 0ns, 200ms},
      {"context under request", 200ms, 0ns, 30s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(ClientOptions{.timeout = c.clientTimeout});
    // The stopwatch starts before any of the deadlines does.
    auto start = Clock::now();
    rt::ContextPtr ctx = rt::Background();
    rt::CancelFunc cancel = [] {};
    if (c.ctxTimeout > 0ns) std::tie(ctx, cancel) = rt::WithTimeout(ctx, c.ctxTimeout);
    auto resp = client.Do(ctx, Request{"GET", Url("/hang")}, DoOptions{.timeout = c.requestTimeout});
    auto took = Clock::now() - start;
    cancel();
    ASSERT_FALSE(resp.has_value());
    EXPECT_TRUE(Is(resp.error(), rt::DeadlineExceeded)) << resp.error().Message();
    EXPECT_FALSE(Is(resp.error(), rt::Canceled));
    EXPECT_GE(took, 190ms);  // curl's own timers may round down a little
    EXPECT_LT(took, 10s);  // not the 30 s one, however loaded the machine
  }
}

TEST_F(ClientTest, RedirectIsReturnedNotFollowed) {
  Client client;
  auto resp = client.Do(rt::Background(), Request{"GET", Url("/redirect")});
  ASSERT_TRUE(resp.has_value()) << Text(resp);
  EXPECT_EQ(resp->status, 302);
  EXPECT_EQ(resp->Location(), "/target");
  EXPECT_EQ(resp->redirectURL, Url("/target"));
  EXPECT_EQ(resp->url, Url("/redirect"));
  EXPECT_EQ(targetHits_, 0);
}

TEST_F(ClientTest, FollowsRedirectsUpToTheLimit) {
  Client client(ClientOptions{.followRedirects = true, .maxRedirects = 3});
  auto within = client.Do(rt::Background(), Request{"GET", Url("/chain/3")});
  ASSERT_TRUE(within.has_value()) << Text(within);
  EXPECT_EQ(within->status, 200);
  EXPECT_EQ(within->body, "end");
  EXPECT_EQ(within->url, Url("/chain/0"));
  EXPECT_FALSE(within->headers.Has("Location"));  // the final response's headers only

  auto beyond = client.Do(rt::Background(), Request{"GET", Url("/chain/4")});
  ASSERT_FALSE(beyond.has_value());
  const auto* te = As<TransportError>(beyond.error());
  ASSERT_NE(te, nullptr) << beyond.error().Message();
  EXPECT_EQ(te->code, CURLE_TOO_MANY_REDIRECTS);
}

TEST_F(ClientTest, FollowedRedirectKeepsToAllowedSchemes) {
  Client client(ClientOptions{.followRedirects = true, .redirectSchemes = {"https"}});
  auto resp = client.Do(rt::Background(), Request{"GET", Url("/redirect")});
  ASSERT_FALSE(resp.has_value());
  const auto* te = As<TransportError>(resp.error());
  ASSERT_NE(te, nullptr) << resp.error().Message();
  EXPECT_EQ(te->code, CURLE_UNSUPPORTED_PROTOCOL);
  EXPECT_EQ(targetHits_, 0);
}

TEST_F(ClientTest, BodyLimit) {
  struct Case {
    size_t size, limit;
    bool overflow;
    size_t held;
  };
  const Case cases[] = {
      {0, 0, false, 0},
      {99, 100, false, 99},
      {100, 100, false, 100},
      {101, 100, true, 101},
      {1 << 20, 100, true, 101},
      {1, 0, true, 1},
  };
  Client client;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes, limit " + std::to_string(c.limit));
    auto resp = client.Do(rt::Background(), Request{"GET", Url("/bytes/" + std::to_string(c.size))},
                          DoOptions{.bodyLimit = c.limit});
    ASSERT_TRUE(resp.has_value()) << Text(resp);
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->bodyOverflow, c.overflow);
    EXPECT_EQ(resp->body.size(), c.held);

    // The same body handed on piece by piece, within the same limit.
    std::string streamed;
    auto piecewise = client.Do(rt::Background(), Request{"GET", Url("/bytes/" + std::to_string(c.size))},
                               DoOptions{.bodyLimit = c.limit, .bodyTo = [&](std::string_view piece) {
                                           streamed.append(piece);
                                           return Ok();
                                         }});
    ASSERT_TRUE(piecewise.has_value()) << Text(piecewise);
    EXPECT_EQ(piecewise->bodyOverflow, c.overflow);
    EXPECT_EQ(piecewise->body, "");
    EXPECT_EQ(streamed, std::string(c.held, 'b'));
  }
}

// A receiver that fails stops the transfer, and its error is the answer.
TEST_F(ClientTest, BodyReceiverFailureEndsTheRequest) {
  Client client;
  const Sentinel full{"disk full"};
  size_t calls = 0;
  auto start = Clock::now();
  auto resp = client.Do(rt::Background(), Request{"GET", Url("/slow")},
                        DoOptions{.bodyTo = [&](std::string_view) -> Status {
                          calls++;
                          return full;
                        }});
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(Is(resp.error(), full)) << resp.error().Message();
  EXPECT_EQ(calls, 1u);
  EXPECT_LT(Clock::now() - start, 2s);
}

// Only the body of a 2xx answer is handed on; another answer's body is
// held as usual, so that the caller can judge the status before anything
// reaches the receiver. A followed redirect hands on its target's body.
TEST_F(ClientTest, BodyReceiverTakesOnlyA2xxBody) {
  struct Case {
    const char* path;
    int status;
    std::string streamed, held;
  };
  const Case cases[] = {
      {"/target", 200, "target", ""},
      {"/redirect", 200, "target", ""},
      {"/gone", 410, "", "gone for good"},
  };
  Client client{ClientOptions{.followRedirects = true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string streamed;
    auto resp = client.Do(rt::Background(), Request{"GET", Url(c.path)},
                          DoOptions{.bodyTo = [&](std::string_view piece) {
                            streamed.append(piece);
                            return Ok();
                          }});
    ASSERT_TRUE(resp.has_value()) << Text(resp);
    EXPECT_EQ(resp->status, c.status);
    EXPECT_EQ(streamed, c.streamed);
    EXPECT_EQ(resp->body, c.held);
  }
}

TEST_F(ClientTest, BodyLimitStopsAnEndlessBody) {
  Client client;
  auto start = Clock::now();
  auto resp = client.Do(rt::Background(), Request{"GET", Url("/slow")}, DoOptions{.bodyLimit = 7});
  ASSERT_TRUE(resp.has_value()) << Text(resp);
  EXPECT_TRUE(resp->bodyOverflow);
  EXPECT_EQ(resp->body, "first...");
  EXPECT_LT(Clock::now() - start, 2s);
}

TEST_F(ClientTest, TransportErrorCarriesCurlCode) {
  // A port that was just free: nothing listens there.
  int deadPort;
  {
    LoopbackServer probe;
    ASSERT_TRUE(probe.Start());
    deadPort = probe.Port();
  }
  std::string url = "http://127.0.0.1:" + std::to_string(deadPort) + "/x";
  Client client;
  auto resp = client.Do(rt::Background(), Request{"GET", url});
  ASSERT_FALSE(resp.has_value());
  const auto* te = As<TransportError>(resp.error());
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->code, CURLE_COULDNT_CONNECT);
  EXPECT_EQ(resp.error().Message(), "Get \"" + url + "\": " + te->text);
  EXPECT_FALSE(Is(resp.error(), rt::Canceled));
}

TEST(ClientErrors, PasswordInURLIsMasked) {
  Client client;
  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  cancel();
  auto resp = client.Do(ctx, Request{"POST", "http://user:hunter2@127.0.0.1:1/x"});
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().Message(), "Post \"http://user:xxxxx@127.0.0.1:1/x\": context canceled");
}

using testsupport::ScopedEnv;

TEST_F(ClientTest, EnvironmentProxyIsUsedButNeverForLoopback) {
  // The fixture's server doubles as the proxy.
  Client client;
  {
    ScopedEnv proxy("http_proxy", server_.Url(""));
    ScopedEnv noProxy("no_proxy", "");
    auto resp = client.Do(rt::Background(), Request{"GET", "http://proxied.invalid/x"});
    ASSERT_TRUE(resp.has_value()) << Text(resp);
    EXPECT_EQ(resp->body, "via proxy");
    EXPECT_EQ(proxied_, 1);
  }
  {
    LoopbackServer dead;
    ASSERT_TRUE(dead.Start());
    std::string deadUrl = dead.Url("");
    dead.Stop();
    for (const char* noProxy : {"", "example.com"}) {
      SCOPED_TRACE(noProxy);
      ScopedEnv proxy("http_proxy", deadUrl);
      ScopedEnv noProxyEnv("no_proxy", noProxy);
      for (const char* host : {"127.0.0.1", "localhost"}) {
        std::string url = "http://" + std::string(host) + ":" + std::to_string(server_.Port()) + "/target";
        auto resp = client.Do(rt::Background(), Request{"GET", url});
        ASSERT_TRUE(resp.has_value()) << Text(resp);
        EXPECT_EQ(resp->body, "target");
      }
    }
  }
  EXPECT_EQ(proxied_, 1);
}

// A throwaway CA and a server certificate for 127.0.0.1 it signed, as PEM
// files in a temporary folder.
class TestPKI {
 public:
  TestPKI() {
    char tmpl[] = "/tmp/hv-http-tls-XXXXXX";
    const char* dir = mkdtemp(tmpl);
    EXPECT_NE(dir, nullptr);
    dir_ = dir ? dir : "/nonexistent";
    EVP_PKEY* caKey = EVP_EC_gen("P-256");
    EVP_PKEY* serverKey = EVP_EC_gen("P-256");
    X509* ca = MakeCert(caKey, "havelo test CA", nullptr, caKey, true);
    X509* server = MakeCert(serverKey, "127.0.0.1", ca, caKey, false);
    WritePEM(CAFile(), [&](FILE* f) { return PEM_write_X509(f, ca); });
    WritePEM(CertFile(), [&](FILE* f) { return PEM_write_X509(f, server); });
    WritePEM(KeyFile(), [&](FILE* f) {
      return PEM_write_PrivateKey(f, serverKey, nullptr, nullptr, 0, nullptr, nullptr);
    });
    X509_free(server);
    X509_free(ca);
    EVP_PKEY_free(serverKey);
    EVP_PKEY_free(caKey);
  }
  ~TestPKI() { std::filesystem::remove_all(dir_); }

  std::string CAFile() const { return dir_ + "/ca.pem"; }
  std::string CertFile() const { return dir_ + "/server.pem"; }
  std::string KeyFile() const { return dir_ + "/server.key"; }

 private:
  static X509* MakeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey, bool isCA) {
    static int serial = 1;
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1,
                               -1, 0);
    X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
    auto add = [&](int nid, const char* value) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      EXPECT_NE(ext, nullptr) << value;
      if (ext) X509_add_ext(x, ext, -1);
      X509_EXTENSION_free(ext);
    };
    add(NID_subject_key_identifier, "hash");
    if (isCA) {
      add(NID_basic_constraints, "critical,CA:TRUE");
      add(NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
      add(NID_basic_constraints, "CA:FALSE");
      add(NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
      add(NID_ext_key_usage, "serverAuth");
      add(NID_authority_key_identifier, "keyid:always");
    }
    EXPECT_GT(X509_sign(x, issuerKey, EVP_sha256()), 0);
    return x;
  }

  template <class Fn>
  static void WritePEM(const std::string& path, Fn write) {
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr) << path;
    EXPECT_EQ(write(f), 1) << path;
    fclose(f);
  }

  std::string dir_;
};

TEST(ClientTLS, TrustsOnlyTheGivenCA) {
  TestPKI pki;
  auto ssl = std::make_unique<httplib::SSLServer>(pki.CertFile().c_str(), pki.KeyFile().c_str());
  ASSERT_TRUE(ssl->is_valid());
  ssl->Get("/hello", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("secure", "text/plain");
  });
  LoopbackServer server(std::move(ssl));
  ASSERT_TRUE(server.Start());
  Request req{"GET", server.Url("/hello", "https")};

  Client trusting(ClientOptions{.caFile = pki.CAFile()});
  auto resp = trusting.Do(rt::Background(), req, DoOptions{.timeout = 10s});
  ASSERT_TRUE(resp.has_value()) << Text(resp);
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "secure");

  Client systemTrust;
  auto refused = systemTrust.Do(rt::Background(), req, DoOptions{.timeout = 10s});
  ASSERT_FALSE(refused.has_value());
  const auto* te = As<TransportError>(refused.error());
  ASSERT_NE(te, nullptr) << refused.error().Message();
  EXPECT_EQ(te->code, CURLE_PEER_FAILED_VERIFICATION);
}

}  // namespace
}  // namespace hv::http
