/*
 * Runs one HTTP/1.1 exchange over a fresh loopback TCP connection. Exchange parses the URL and
 * renders the whole request before it dials, so a request it refuses opens no connection; after
 * the write it reads the header section line by line through HeadReader and then the body through
 * ReadBody. One absolute deadline, worked out by Until, is handed to the connect, the write and
 * each read, so the steps share a single time budget. Lower steps report its passing as
 * net::ErrTimeout, which DoLoopback and DialLoopback turn into rt::DeadlineExceeded.
 */
#include "base/http/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <optional>
#include <string>

#include "base/fmt/fmt.h"
#include "base/fs/fs.h"
#include "base/http/ascii.h"
#include "base/net/loopback_addr.h"
#include "base/net/net.h"

namespace hv::http {

namespace {

using detail::EqualFold;
using detail::IsToken;

// Where a request goes.
struct Target {
  sockaddr_storage addr{};
  socklen_t addrLen = 0;
  std::string authority;  // "127.0.0.1:8080", sent as Host
  std::string path;       // the request target, from "/"
};

Result<Target> ParseTarget(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (url.size() < kScheme.size() || !EqualFold(url.substr(0, kScheme.size()), kScheme)) {
    return New("only http:// URLs are served");
  }
  url.remove_prefix(kScheme.size());
  // The fragment goes first, so a '/' or '?' inside it cannot be taken for the end of the
  // authority.
  url = url.substr(0, url.find('#'));
  const size_t cut = std::min(url.find('/'), url.find('?'));
  Target t;
  t.authority = std::string(url.substr(0, cut));
  t.path = cut == std::string_view::npos ? "/" : std::string(url.substr(cut));
  if (t.path[0] == '?') t.path.insert(0, "/");

  const net::LoopbackAddr at = HV_TRY(net::ParseLoopback(t.authority));
  t.addr = at.addr;
  t.addrLen = at.len;
  return t;
}

// Control bytes other than a tab would end or split a line on the wire.
bool IsFieldValue(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7f;
  });
}

bool IsRequestTarget(std::string_view s) {
  // A space would end the target early in the request line, and a CR or LF would end the line
  // itself; bytes above 0x7f pass.
  return !s.empty() && s[0] == '/' && std::all_of(s.begin(), s.end(), [](char c) {
           const auto u = static_cast<unsigned char>(c);
           return u > 0x20 && u != 0x7f;
         });
}

Result<std::string> RenderRequest(const Request& req, const Target& t) {
  if (!IsToken(req.method)) return New("bad method " + gofmt::Quote(req.method));
  if (!IsRequestTarget(t.path)) return New("bad request target " + gofmt::Quote(t.path));
  std::string out = req.method + " " + t.path + " HTTP/1.1\r\nHost: " + t.authority + "\r\n";
  for (const Header& h : req.headers) {
    if (!IsToken(h.name) || !IsFieldValue(h.value)) return New("bad header " + gofmt::Quote(h.name));
    // These frame the exchange: this client writes them itself.
    for (std::string_view own : {"Host", "Content-Length", "Transfer-Encoding", "Connection"}) {
      if (EqualFold(h.name, own)) return New("header " + gofmt::Quote(h.name) + " is set by the client");
    }
    out += h.name + ": " + h.value + "\r\n";
  }
  const std::string_view body = req.Body();
  // An empty POST still announces "Content-Length: 0", so the server need not guess whether a body
  // follows; a GET or HEAD gets the header only when it has a body.
  if (!body.empty() || (req.method != "GET" && req.method != "HEAD")) {
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  out += "Connection: close\r\n\r\n";
  out += body;
  return out;
}

Result<net::Conn> Dial(const Target& t, const rt::ContextPtr& ctx, fs::Deadline until) {
  // Non-blocking, so that connect returns at once and the wait for it can end with the context or
  // the deadline.
  fs::Fd fd(::socket(t.addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fs::SysError("socket", errno);
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&t.addr), t.addrLen) != 0) {
    // After EINPROGRESS or EINTR the kernel goes on connecting by itself; connect is not called
    // again, only a wait until the socket is writable is needed.
    if (errno != EINPROGRESS && errno != EINTR) return fs::SysError("connect", errno);
    auto cancel = HV_TRY(fs::CancelFd::Watch(ctx));
    const fs::Ready ready = HV_TRY(fs::WaitFd(fd.Get(), POLLOUT, cancel.Get(), until));
    if (ready == fs::Ready::Canceled) return ctx->Err().error();
    if (ready == fs::Ready::Timeout) return net::ErrTimeout;
    int err = 0;
    socklen_t len = sizeof err;
    // Writable means only that the attempt is over; SO_ERROR tells whether it succeeded, for
    // example ECONNREFUSED when nothing listens.
    if (::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return fs::SysError("connect", err);
  }
  return net::Conn(std::move(fd));
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Reads what a response's header section reads: the status line, then
// header lines up to the blank one, within `budget` bytes in all.
class HeadReader {
 public:
  HeadReader(net::Conn& conn, const rt::ContextPtr& ctx, fs::Deadline until)
      : conn_(conn), ctx_(ctx), until_(until) {}

  // One line without its line ending.
  Result<std::string> Line() {
    auto line = conn_.ReadLine(ctx_, budget_, until_);
    if (!line) {
      if (Is(line.error(), net::ErrLineTooLong)) return WithSentinel("header too large", ErrMalformedResponse);
      if (Is(line.error(), net::ErrEOF)) return ErrUnexpectedEOF;
      return line.error();
    }
    // The 1 stands for the newline that ReadLine dropped, and a '\r' still counts: "HTTP/1.1 200
    // OK\r\n" takes 17. The min keeps the unsigned budget from wrapping below zero.
    budget_ -= std::min(budget_, line->size() + 1);
    if (!line->empty() && line->back() == '\r') line->pop_back();
    return line;
  }

 private:
  net::Conn& conn_;
  const rt::ContextPtr& ctx_;
  fs::Deadline until_;
  // Shared by all lines read through this object, interim answers included, since Exchange uses
  // one reader for them all.
  size_t budget_ = kMaxLoopbackHeader;
};

Error Malformed(std::string_view what, std::string_view line) {
  return WithSentinel(Sprintf("malformed HTTP %s %q", what, line), ErrMalformedResponse);
}

// "HTTP/1.x NNN reason" → NNN.
Result<int> ParseStatusLine(std::string_view line) {
  // 12 is the length of "HTTP/1.1 204", the shortest line taken; a longer one needs a space after
  // the code, so "200OK" is refused.
  if (line.size() < 12 || !line.starts_with("HTTP/1.") || line[8] != ' ' ||
      (line.size() > 12 && line[12] != ' ')) {
    return Malformed("status line", line);
  }
  int status = 0;
  const std::string_view code = line.substr(9, 3);
  auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), status);
  // The end check refuses "2x0", where from_chars stops after the 2; the lower bound refuses "099"
  // and a signed code such as "-10".
  if (ec != std::errc() || end != code.data() + code.size() || status < 100) return Malformed("status line", line);
  return status;
}

Status ReadHeaders(HeadReader& head, Headers& out) {
  for (;;) {
    std::string line = HV_TRY(head.Line());
    if (line.empty()) return Ok();
    const size_t colon = line.find(':');
    // A folded continuation line starts with a space and has no name.
    if (colon == std::string::npos || !IsToken(std::string_view(line).substr(0, colon))) {
      return Malformed("header line", line);
    }
    out.Add(line.substr(0, colon), std::string(TrimSpace(std::string_view(line).substr(colon + 1))));
  }
}

// The body length the headers announce; nothing when they announce none.
Result<std::optional<size_t>> ContentLength(const Headers& headers) {
  std::optional<size_t> length;
  for (const std::string& v : headers.Values("Content-Length")) {
    size_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // from_chars for an unsigned type takes no minus sign and reports a value too large for
    // size_t, so "-1", "1x" and a 23-digit number all fail here.
    if (v.empty() || ec != std::errc() || end != v.data() + v.size()) return Malformed("Content-Length", v);
    // Equal repeats agree on one length, but two different ones leave no single place where the
    // body ends.
    if (length && *length != n) return Malformed("Content-Length", v);
    length = n;
  }
  return length;
}

// Appends up to `want` bytes; stops early only at the end of the stream,
// which `eof` then tells.
Status ReadBody(net::Conn& conn, const rt::ContextPtr& ctx, fs::Deadline until, size_t want, std::string& body,
                bool& eof) {
  eof = false;
  while (body.size() < want) {
    auto part = conn.Read(ctx, std::min(want - body.size(), size_t{64} << 10), until);
    if (!part) {
      if (!Is(part.error(), net::ErrEOF)) return part.error();
      eof = true;
      return Ok();
    }
    body += *part;
  }
  return Ok();
}

Result<Response> Exchange(const rt::ContextPtr& ctx, const Request& req, const DoOptions& options,
                          const std::function<Status(int fd)>& connected, fs::Deadline until) {
  const Target target = HV_TRY(ParseTarget(req.url));
  const std::string wire = HV_TRY(RenderRequest(req, target));
  auto dialed = Dial(target, ctx, until);
  if (!dialed) return Errorf("dial tcp %s: %w", target.authority, dialed.error());
  net::Conn conn = std::move(*dialed);
  if (connected) HV_TRY(connected(conn.Fd()));
  HV_TRY(conn.WriteAll(wire, until, ctx));

  Response resp;
  resp.url = req.url;
  HeadReader head(conn, ctx, until);
  for (;;) {
    const std::string statusLine = HV_TRY(head.Line());
    resp.status = HV_TRY(ParseStatusLine(statusLine));
    // Drops the headers of an interim answer, which would otherwise mix with those of the final
    // one.
    resp.headers = Headers();
    HV_TRY(ReadHeaders(head, resp.headers));
    // Interim answers precede the one that counts.
    if (resp.status >= 200 || resp.status == 101) break;
  }

  // These answers have no body even when a Content-Length is present, as in a 304; reading for one
  // could wait until the deadline.
  const bool bodiless = req.method == "HEAD" || resp.status < 200 || resp.status == 204 || resp.status == 304;
  if (bodiless) return resp;
  if (resp.headers.Has("Transfer-Encoding")) {
    return WithSentinel(Sprintf("unsupported Transfer-Encoding %q", resp.headers.Get("Transfer-Encoding")),
                        ErrMalformedResponse);
  }
  const std::optional<size_t> length = HV_TRY(ContentLength(resp.headers));
  // The one byte past the limit tells a body that is too long from one exactly at it: limit 8 and
  // length 1000000 give a `want` of 9.
  const size_t cap = options.bodyLimit ? *options.bodyLimit + 1 : SIZE_MAX;
  const size_t want = std::min(length.value_or(SIZE_MAX), cap);
  bool eof = false;
  HV_TRY(ReadBody(conn, ctx, until, want, resp.body, eof));
  // `want` is never above the announced length, so meeting the end first means the body was cut
  // short; without a length the end is how the body finishes.
  if (eof && length) return ErrUnexpectedEOF;
  resp.bodyOverflow = options.bodyLimit && resp.body.size() > *options.bodyLimit;
  return resp;
}

// The end of an exchange that begins now and may take `timeout`, unless
// the context ends first.
fs::Deadline Until(const rt::ContextPtr& ctx, std::optional<std::chrono::nanoseconds> timeout) {
  fs::Deadline until = fs::Forever();
  const auto now = std::chrono::steady_clock::now();
  // Zero or a negative timeout sets no bound. The comparison with the time left before Forever
  // also keeps the sum below from overflowing the clock.
  if (timeout && *timeout > std::chrono::nanoseconds::zero() && *timeout < until - now) {
    until = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(*timeout);
  }
  if (ctx) {
    if (auto d = ctx->Deadline()) until = std::min(until, *d);
  }
  return until;
}

}  // namespace

Result<net::Conn> DialLoopback(const rt::ContextPtr& ctx, std::string_view url,
                               std::chrono::nanoseconds timeout) {
  const Target target = HV_TRY(ParseTarget(url));
  if (ctx && ctx->Done()) return Errorf("dial tcp %s: %w", target.authority, ctx->Err().error());
  auto conn = Dial(target, ctx ? ctx : rt::Background(), Until(ctx, timeout));
  if (!conn) {
    Error cause = Is(conn.error(), net::ErrTimeout) ? Error(rt::DeadlineExceeded) : conn.error();
    return Errorf("dial tcp %s: %w", target.authority, cause);
  }
  return conn;
}

Result<Response> DoLoopback(const rt::ContextPtr& ctx, const Request& request, const DoOptions& options,
                            const std::function<Status(int fd)>& connected) {
  auto fail = [&](const Error& cause) { return Errorf("%s %q: %w", request.method, request.url, cause); };
  // Checked before anything is parsed or dialed, so an ended context opens no connection.
  if (ctx && ctx->Done()) return fail(ctx->Err().error());
  auto resp = Exchange(ctx, request, options, connected, Until(ctx, options.timeout));
  if (resp) return resp;
  // The deadline passing is the context's kind of end, however it came.
  if (Is(resp.error(), net::ErrTimeout)) return fail(rt::DeadlineExceeded);
  return fail(resp.error());
}

}  // namespace hv::http
