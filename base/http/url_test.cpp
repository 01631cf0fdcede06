/*
 * Checks URL parsing, escaping and the date functions against tables of inputs and expected
 * results. Each failure prints its input or the error message, so the row at fault can be found.
 * The date tests work from one fixed instant, so their results don't depend on the clock.
 */
#include <gtest/gtest.h>

#include "base/http/http.h"

namespace hv::http {
namespace {

using namespace std::chrono_literals;

TEST(ParseURL, Parts) {
  struct Case {
    std::string in, scheme, host;
    int port;
    std::string path, query, fragment;
  };
  // The scheme is lowercased while the host keeps its case, an empty port falls back to the
  // scheme's default, and the user and password show up in no field.
  const Case cases[] = {
      {"https://api.example.com/v1/x?a=1&b=2#top", "https", "api.example.com", 443, "/v1/x", "a=1&b=2", "top"},
      {"HTTP://Example.COM", "http", "Example.COM", 80, "/", "", ""},
      {"http://127.0.0.1:8080", "http", "127.0.0.1", 8080, "/", "", ""},
      {"http://[::1]:9/a%20b", "http", "::1", 9, "/a%20b", "", ""},
      {"https://user:secret@h:/p", "https", "h", 443, "/p", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = ParseURL(c.in);
    // Fatal, because the checks below dereference the result; the first row that fails to parse
    // ends the whole test.
    ASSERT_TRUE(u.has_value()) << u.error().Message();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->query, c.query);
    EXPECT_EQ(u->fragment, c.fragment);
  }
}

TEST(ParseURL, Refused) {
  const std::string cases[] = {
      "",
      "example.com/x",       // no scheme
      "mailto:a@b",          // no authority
      "http:///x",           // empty host
      "file:///etc/passwd",  // no host
      "http://a b/",
      "http://h:99999/",
      std::string("http://h/\0x", 11),
  };
  for (const auto& in : cases) {
    auto u = ParseURL(in);
    EXPECT_FALSE(u.has_value()) << in;
    if (!u) {
      // Searching backwards from position 0 can match only at the start, so this is a prefix
      // check.
      EXPECT_EQ(u.error().Message().rfind("parse \"", 0), 0u) << u.error().Message();
    }
  }
}

TEST(Escape, GoRules) {
  struct Case {
    std::string in, query, path;
  };
  // The two escapers differ only on the space and on "$&+:=@". Escaping goes byte by byte, so a
  // two-byte UTF-8 character becomes two escapes.
  const Case cases[] = {
      {"", "", ""},
      {"AZaz09-_.~", "AZaz09-_.~", "AZaz09-_.~"},
      {"a b", "a+b", "a%20b"},
      {"a/b?c;d,e", "a%2Fb%3Fc%3Bd%2Ce", "a%2Fb%3Fc%3Bd%2Ce"},
      {"$&+:=@", "%24%26%2B%3A%3D%40", "$&+:=@"},
      {"%#\"<>", "%25%23%22%3C%3E", "%25%23%22%3C%3E"},
      {"\xc3\xa9\x01\xff", "%C3%A9%01%FF", "%C3%A9%01%FF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QueryEscape(c.in), c.query) << c.in;
    EXPECT_EQ(PathEscape(c.in), c.path) << c.in;
  }
}

TEST(ParseHTTPDate, Forms) {
  const auto want = std::chrono::system_clock::from_time_t(784111777);
  for (const char* in : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                         "Sun Nov  6 08:49:37 1994"}) {
    EXPECT_EQ(ParseHTTPDate(in), want) << in;
  }
  for (const char* in : {"", "soon", "12"}) EXPECT_FALSE(ParseHTTPDate(in).has_value()) << in;
}

TEST(ParseRetryAfter, SecondsAndDates) {
  // This is 08:49:37 on the date used in the rows, so 08:50:07 is 30 s ahead.
  const auto now = std::chrono::system_clock::from_time_t(784111777);
  struct Case {
    std::string in;
    std::optional<std::chrono::seconds> want;
  };
  const Case cases[] = {
      {"120", 120s},
      {" 5 ", 5s},
      {"0", 0s},
      {"Sun, 06 Nov 1994 08:50:07 GMT", 30s},
      {"Sun, 06 Nov 1994 08:00:00 GMT", 0s},  // already past
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"soon", std::nullopt},
      {"", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseRetryAfter(c.in, now), c.want) << c.in;
}

}  // namespace
}  // namespace hv::http
