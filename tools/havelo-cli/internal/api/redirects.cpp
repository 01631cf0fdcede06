/*
 * Sends a request and follows its redirects one hop at a time, rewriting the same request object
 * between hops. The starting URL, the method's name for errors and the Authorization value are
 * copied before the loop, because each hop may overwrite them in the request. The credential check
 * compares every target with the starting URL, not with the hop before.
 */
#include <algorithm>

#include "base/fmt/fmt.h"
#include "tools/havelo-cli/internal/api/internal.h"

namespace hv::cli::api::detail {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // Only ASCII letters change ('A', 65, becomes 'a', 97), whatever the locale; other bytes pass
  // through.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
  return out;
}

// "Get", "Post": the method as transport errors name it.
std::string Op(std::string_view method) {
  std::string op = Lower(method);
  if (!op.empty() && op[0] >= 'a' && op[0] <= 'z') op[0] = static_cast<char>(op[0] - 32);
  return op;
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool IsHeader(const http::Header& h, std::string_view name) { return Lower(h.name) == Lower(name); }

void DropHeader(http::Request& req, std::string_view name) {
  std::erase_if(req.headers, [&](const http::Header& h) { return IsHeader(h, name); });
}

}  // namespace

bool SameOrSubdomain(std::string_view host, std::string_view initialHost) {
  std::string sub = Lower(host), parent = Lower(initialHost);
  if (sub == parent) return true;
  // An IP literal is never a subdomain of anything.
  if (sub.find_first_of(":%") != std::string::npos) return false;
  // The dot must sit just before the parent: for "api.example.com" under "example.com" index 15 -
  // 11 - 1 = 3 is '.', while "badexample.com" has 'd' at index 2 and fails.
  return sub.size() > parent.size() && sub.ends_with(parent) && sub[sub.size() - parent.size() - 1] == '.';
}

bool KeepsCredentials(std::string_view url, std::string_view initialURL) {
  auto to = http::ParseURL(url), from = http::ParseURL(initialURL);
  // A URL that does not parse counts as a mismatch, so the credential is left off.
  if (!to || !from) return false;
  if (from->scheme == "https" && to->scheme != "https") return false;
  return SameOrSubdomain(to->host, from->host);
}

Result<http::Response> SendFollowing(const rt::ContextPtr& ctx, const http::Client& client, http::Request req) {
  const http::DoOptions options{.bodyLimit = kMaxBody};
  const std::string initialURL = req.url;
  const std::string op = Op(req.method);
  std::string authorization;
  for (const auto& h : req.headers) {
    if (IsHeader(h, "Authorization")) authorization = h.value;
  }
  for (int hops = 0;; ++hops) {
    http::Response resp = HV_TRY(client.Do(ctx, req, options));
    // A redirect status without a Location goes back to the caller as an ordinary response.
    if (!IsRedirect(resp.status) || resp.Location().empty()) return resp;
    if (resp.redirectURL.empty()) {
      return Errorf("%s %q: failed to parse Location header %q", op, resp.url, resp.Location());
    }
    // hops is 0 at the first response, so kMaxRedirects redirects are followed and the next one
    // fails.
    if (hops >= kMaxRedirects) {
      return Errorf("%s %q: stopped after %d redirects", op, resp.Location(), kMaxRedirects);
    }
    // 301, 302 and 303 go on as a GET without the body; 307 and 308 repeat
    // the request as it was.
    if (resp.status != 307 && resp.status != 308) {
      // HEAD stays HEAD; a POST answered with 302 becomes a GET.
      if (req.method != "GET" && req.method != "HEAD") req.method = "GET";
      req.body.clear();
      DropHeader(req, "Content-Type");
    }
    req.url = resp.redirectURL;
    // Removed first, so that adding the saved value back never leaves two.
    DropHeader(req, "Authorization");
    if (!authorization.empty() && KeepsCredentials(req.url, initialURL)) {
      req.headers.push_back({"Authorization", authorization});
    }
  }
}

}  // namespace hv::cli::api::detail
