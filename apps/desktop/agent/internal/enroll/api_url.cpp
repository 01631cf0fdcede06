#include "apps/desktop/agent/internal/enroll/api_url.h"

#include <string>

#include "base/http/http.h"
#include "base/text/text.h"

namespace hv::agentd::enroll {

namespace {

bool SchemeChar(char c, bool first) {
  const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return letter;
  return letter || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The length of the scheme before "://", or 0 when the text does not start
// with one (no authority, so no host).
size_t SchemeBeforeAuthority(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && SchemeChar(text[i], i == 0)) ++i;
  if (i == 0 || text.substr(i, 3) != "://") return 0;
  return i;
}

}  // namespace

Status CheckAPIURL(std::string_view text) {
  const size_t schemeLen = SchemeBeforeAuthority(text);
  if (schemeLen == 0) return hv::New(kInvalidServerURL);
  const std::string_view rest = text.substr(schemeLen + 1);  // "//authority/path..."
  // User information is whatever precedes an "@" in the authority.
  const std::string_view authority = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
  if (authority.find('@') != std::string_view::npos) return hv::New(kInvalidServerURL);
  // The authority is read the same under any scheme; the base parser
  // knows only the schemes it can fetch, so it reads this one as https.
  auto url = http::ParseURL(std::string("https:") + std::string(rest));
  if (!url || url->host.empty()) return hv::New(kInvalidServerURL);

  const std::string scheme = text::ToLower(text.substr(0, schemeLen));
  if (scheme == "https") return Ok();
  if (scheme == "http" && (url->host == "localhost" || url->host == "127.0.0.1" || url->host == "::1"))
    return Ok();
  return hv::New(kServerURLNotHTTPS);
}

}  // namespace hv::agentd::enroll
