// A small blocking HTTP/1.1 client for plain-text servers on this
// computer's loopback addresses. It loads neither libcurl nor TLS and looks
// up no names, so a one-shot program that only asks a local server starts
// light. One request per connection; the answer's body is framed by its
// Content-Length or by the end of the connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string_view>

#include "base/error/error.h"
#include "base/http/http.h"
#include "base/net/net.h"
#include "base/rt/context.h"

namespace hv::http {

// The server's bytes are not an HTTP/1.x answer this client reads: a bad
// status line or header, a header section above kMaxLoopbackHeader, or a
// Transfer-Encoding (nothing here sends one).
inline const Sentinel ErrMalformedResponse{"malformed HTTP response"};
// The connection ended before the body its Content-Length announced.
inline const Sentinel ErrUnexpectedEOF{"unexpected EOF"};

// The status line and every header line of one answer together.
inline constexpr size_t kMaxLoopbackHeader = size_t{64} << 10;

// Sends `request` to the server its URL names and reads the answer.
// - The URL is "http://<address>:<port><path>", the address an IPv4
//   literal in 127.0.0.0/8 or "[::1]"; any other is refused unsent.
// - Sent: the request line, Host, the request's headers in order,
//   Content-Length (for a body, and for every method but GET and HEAD),
//   "Connection: close", then the body. A method, header name or value
//   that could break the framing is refused unsent.
// - options.timeout bounds the whole exchange, connecting included; the
//   context's end or deadline stops it earlier.
// - options.bodyLimit: at most bodyLimit + 1 bytes of the body are read;
//   a longer body sets Response::bodyOverflow, as Client::Do does.
// - `connected`, when given, is asked once the connection is made and
//   before a byte is sent, with the connected socket: its error ends the
//   exchange unsent, for a caller that must know who is at the other end.
// Any HTTP status is a response, not an error (1xx interim answers are
// skipped). Errors: the context's, rt::DeadlineExceeded for the timeout
// (both Is-testable), a refused connection, ErrMalformedResponse,
// ErrUnexpectedEOF, `connected`'s; each reads "<METHOD> \"<url>\": <cause>".
Result<Response> DoLoopback(const rt::ContextPtr& ctx, const Request& request, const DoOptions& options = {},
                            const std::function<Status(int fd)>& connected = {});

// Connects to the server `url` names, as DoLoopback does, and sends
// nothing: for a caller that asks who is at the other end and then lets
// go. `timeout` bounds the connecting; the context's end or deadline stops
// it earlier. A URL DoLoopback refuses is refused here too, with the
// cause alone (no method and URL before it); a failure to connect reads
// "dial tcp <address>: <cause>".
Result<net::Conn> DialLoopback(const rt::ContextPtr& ctx, std::string_view url,
                               std::chrono::nanoseconds timeout);

}  // namespace hv::http
