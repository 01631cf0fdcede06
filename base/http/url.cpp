/*
 * Splits URLs into parts through libcurl's URL API, percent-encodes text for queries and path
 * segments, and reads HTTP dates and Retry-After values. ParseURL loads libcurl before anything
 * else, since the handle, the part reader and both deleters call through detail::Curl(). The two
 * escapers share one byte loop and differ in how they treat a space and in which reserved
 * characters they keep. Input that can't be parsed comes back as an error or an empty optional.
 */
#include <cctype>
#include <memory>

#include "base/fmt/fmt.h"
#include "base/time/time.h"
#include "base/http/curl_api.h"
#include "base/http/http.h"

namespace hv::http {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { detail::Curl().url_cleanup(u); }
};
struct CurlFree {
  void operator()(char* p) const { detail::Curl().free(p); }
};

// One part of a parsed URL; "" when the URL has none.
std::string Part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* raw = nullptr;
  if (detail::Curl().url_get(u, part, &raw, flags) != CURLUE_OK || raw == nullptr) return {};
  // The string from url_get has to go back through libcurl's own free; the owner does that even if
  // the copy below throws.
  std::unique_ptr<char, CurlFree> owned(raw);
  return std::string(raw);
}

constexpr char kHex[] = "0123456789ABCDEF";

bool Unreserved(unsigned char c) {
  return std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == '~';
}

template <class KeepFn>
std::string Escape(std::string_view s, bool spaceAsPlus, KeepFn keep) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // isalnum needs a non-negative value, and the shift and mask below need 0 to 255: byte 0xC3
    // gives indexes 12 and 3, so "%C3".
    auto c = static_cast<unsigned char>(ch);
    if (Unreserved(c) || keep(c)) {
      out.push_back(ch);
    } else if (c == ' ' && spaceAsPlus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

Result<URL> ParseURL(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) {
    return Errorf("parse %q: invalid control character in URL", text);
  }
  if (auto curl = detail::LoadCurl(); !curl) return Errorf("parse %q: %w", text, curl.error());
  std::unique_ptr<CURLU, UrlDeleter> u(detail::Curl().url());
  if (!u) return Errorf("parse %q: out of memory", text);
  std::string input(text);
  if (CURLUcode rc = detail::Curl().url_set(u.get(), CURLUPART_URL, input.c_str(), 0); rc != CURLUE_OK) {
    return Errorf("parse %q: %s", text, detail::Curl().url_strerror(rc));
  }
  // libcurl reads "http:///x" as host "x"; an empty authority has no host.
  if (auto sep = text.find("://"); sep != std::string_view::npos && text.substr(sep + 3, 1) == "/") {
    return Errorf("parse %q: missing host", text);
  }
  URL url;
  url.scheme = Part(u.get(), CURLUPART_SCHEME);
  url.host = Part(u.get(), CURLUPART_HOST);
  // An IPv6 literal loses its brackets: "[::1]" is stored as "::1".
  if (url.host.size() >= 2 && url.host.front() == '[' && url.host.back() == ']') {
    url.host = url.host.substr(1, url.host.size() - 2);
  }
  if (url.host.empty()) return Errorf("parse %q: missing host", text);
  std::string port = Part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  url.port = port.empty() ? 0 : std::stoi(port);
  url.path = Part(u.get(), CURLUPART_PATH);
  if (url.path.empty()) url.path.push_back('/');
  url.query = Part(u.get(), CURLUPART_QUERY);
  url.fragment = Part(u.get(), CURLUPART_FRAGMENT);
  return url;
}

std::string QueryEscape(std::string_view s) {
  return Escape(s, true, [](unsigned char) { return false; });
}

std::string PathEscape(std::string_view s) {
  // Reserved characters that mean nothing inside one segment stay as they
  // are; '/', ';', ',' and '?' would split or end it.
  return Escape(s, false, [](unsigned char c) {
    return c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@';
  });
}

std::optional<std::chrono::system_clock::time_point> ParseHTTPDate(std::string_view text) {
  auto t = gotime::ParseHTTPDate(text);
  if (!t) return std::nullopt;
  return t->TimePoint();
}

std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view value,
                                                    std::chrono::system_clock::time_point now) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  bool digits = true;
  // A sign or a point clears the flag, so "-1" and "1.5" go on to the date parser.
  for (char c : value) digits = digits && c >= '0' && c <= '9';
  if (digits) {
    if (value.size() > 10) return std::nullopt;  // beyond any sensible wait
    // At most ten digits get here, so stoll can't overflow.
    return std::chrono::seconds(std::stoll(std::string(value)));
  }
  auto when = ParseHTTPDate(value);
  if (!when) return std::nullopt;
  // A past date means no wait, which callers can tell from nullopt, an unreadable value.
  if (*when <= now) return std::chrono::seconds(0);
  // Rounds up, so a date 1.2 s ahead gives 2 s and the wait doesn't end before it.
  return std::chrono::ceil<std::chrono::seconds>(*when - now);
}

}  // namespace hv::http
