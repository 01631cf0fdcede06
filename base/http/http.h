// An HTTP(S) client for talking to the service and to loopback servers:
// requests run on libcurl, end early when their context ends, and never
// follow a redirect unless the client was built to.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/rt/context.h"

namespace hv::http {

struct Header {
  std::string name;
  std::string value;
};

// Response headers in arrival order; lookups ignore the case of names.
class Headers {
 public:
  void Add(std::string name, std::string value);
  // The first value of `name`, or "" when there is none.
  std::string Get(std::string_view name) const;
  // Every value of `name`, in arrival order.
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<Header>& All() const { return list_; }

 private:
  std::vector<Header> list_;
};

struct Request {
  std::string method = "GET";
  std::string url;
  // Sent in this order; a name may repeat.
  std::vector<Header> headers;
  std::string body;
  // When set, sent in place of `body` and not copied: a large body built
  // by the caller, which keeps it alive until Do returns.
  std::optional<std::string_view> bodyView;

  std::string_view Body() const { return bodyView ? *bodyView : std::string_view(body); }
};

struct DoOptions {
  // At most bodyLimit + 1 bytes of the body are read; a longer body sets
  // Response::bodyOverflow and stops the transfer. No limit when unset.
  std::optional<size_t> bodyLimit;
  // Total time for this request; replaces the client's default. The
  // context's deadline still applies when it is earlier.
  std::optional<std::chrono::nanoseconds> timeout;
  // When set, the body of a 2xx answer goes here piece by piece as it
  // arrives, within bodyLimit as above, and Response::body stays empty: a
  // large body is never held whole. Another answer's body is held in
  // Response::body as usual, so a caller sees the status before anything
  // reaches it. An error it returns stops the transfer and is Do's.
  std::function<Status(std::string_view piece)> bodyTo;
};

struct Response {
  int status = 0;
  Headers headers;
  std::string body;
  // The body was longer than DoOptions::bodyLimit; `body` holds its first
  // bodyLimit + 1 bytes.
  bool bodyOverflow = false;
  // The URL that answered (differs from the request's after redirects).
  std::string url;
  // For a 3xx that was not followed: its Location resolved against `url`.
  std::string redirectURL;

  std::string Date() const { return headers.Get("Date"); }
  std::string Location() const { return headers.Get("Location"); }
  std::string RetryAfter() const { return headers.Get("Retry-After"); }
};

// The payload of a transport failure (no HTTP response): libcurl's code
// (a CURLcode) and its text.
struct TransportError {
  int code = 0;
  std::string text;
};

struct ClientOptions {
  // Total time for each request unless DoOptions::timeout says otherwise;
  // zero means no limit beyond the context's.
  std::chrono::nanoseconds timeout{0};
  // Limit of the connect phase (TCP and the TLS handshake); zero: libcurl's.
  std::chrono::nanoseconds connectTimeout{0};
  // TCP keep-alive probes after this much idle time; zero: off.
  std::chrono::nanoseconds keepAlive{0};
  // A pooled connection idle longer than this is not reused; zero: libcurl's.
  std::chrono::nanoseconds idleConnTimeout{0};
  // A PEM bundle of trusted CAs in place of the system trust store.
  std::string caFile;
  // Off: a 3xx comes back as the response, with its Location header.
  bool followRedirects = false;
  int maxRedirects = 10;
  // Schemes a followed redirect may lead to.
  std::vector<std::string> redirectSchemes{"http", "https"};
  // Empty: libcurl sends none.
  std::string userAgent;
  // Ask for compressed bodies and decode them.
  bool acceptEncoding = false;
};

// Safe for concurrent use from many threads. Connections, DNS answers and
// TLS sessions are kept between requests.
class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Any HTTP status is a response, not an error. Errors: the context's
  // (Is rt::Canceled / rt::DeadlineExceeded, also for the timeout), or a
  // transport failure carrying a TransportError payload.
  Result<Response> Do(const rt::ContextPtr& ctx, const Request& request,
                      const DoOptions& options = {}) const;

  const ClientOptions& Options() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A URL split into the parts callers check.
struct URL {
  std::string scheme;  // lower case
  std::string host;    // without the brackets of an IPv6 literal
  int port = 0;        // the scheme's default when the URL has none
  std::string path;    // at least "/"
  std::string query;   // without '?'; "" when absent
  std::string fragment;
};

// Parses an absolute URL with a host.
Result<URL> ParseURL(std::string_view text);

// Go's url.QueryEscape: safe inside a query component, space as '+'.
std::string QueryEscape(std::string_view s);
// Go's url.PathEscape: safe as one path segment.
std::string PathEscape(std::string_view s);

// An HTTP date (RFC 1123 and the older forms), as the Date header holds.
std::optional<std::chrono::system_clock::time_point> ParseHTTPDate(std::string_view text);
// A Retry-After value (delay in seconds, or a date) as a wait from `now`;
// a date in the past gives zero.
std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view value,
                                                    std::chrono::system_clock::time_point now);

}  // namespace hv::http
