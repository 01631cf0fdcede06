// Pieces shared by the package's source files.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/http/http.h"
#include "base/rt/context.h"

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

}  // namespace hv::cli::api::detail
