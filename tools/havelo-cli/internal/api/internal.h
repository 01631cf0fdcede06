// Pieces shared by the package's source files.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/http/http.h"
#include "base/rt/context.h"

namespace hv::cli::api {
struct ServiceError;
}

namespace hv::cli::api::detail {

// Answers are read up to this many bytes; a longer body is cut here.
inline constexpr size_t kMaxBody = size_t{32} << 20;
inline constexpr int kMaxRedirects = 10;

// One attempt: sends `req` and follows redirects by hand. The
// Authorization header goes only to the first host and its subdomains.
// Errors are transport failures (no usable answer).
Result<http::Response> SendFollowing(const rt::ContextPtr& ctx, const http::Client& client, http::Request req);

// Whether a redirect from `initialHost` to `host` may carry credentials.
bool SameOrSubdomain(std::string_view host, std::string_view initialHost);
// Whether a redirect to `url` may carry the credentials of a request first
// sent to `initialURL`: the same host or one of its subdomains, and never
// from https down to plain http, where the token would cross the network
// in the clear.
bool KeepsCredentials(std::string_view url, std::string_view initialURL);

// The error an answer that is not a success stands for: its status, and
// the code, message and details of its JSON error body where it has them.
ServiceError FromAnswer(const http::Response& resp);

}  // namespace hv::cli::api::detail
