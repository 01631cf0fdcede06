#include "apps/desktop/agent/internal/enroll/api_url.h"

#include <gtest/gtest.h>

#include <string>

namespace hv::agentd::enroll {
namespace {

TEST(CheckAPIURL, Rows) {
  const std::string ok;
  const std::pair<std::string, std::string> cases[] = {
      {"https://app.havelo.dev", ok},
      {"https://app.havelo.dev:8443/api?x=1#f", ok},
      {"HTTPS://App.Havelo.Dev", ok},
      {"https://[2001:db8::1]:443/", ok},
      {"http://localhost", ok},
      {"http://localhost:8080/v1", ok},
      {"HTTP://127.0.0.1:1", ok},
      {"http://[::1]:9999", ok},
      {"http://[::1]", ok},
      // Plain http anywhere else, and every other scheme.
      {"http://LOCALHOST", kServerURLNotHTTPS},
      {"http://localhost.", kServerURLNotHTTPS},
      {"http://127.0.0.2", kServerURLNotHTTPS},
      {"http://localhost.evil.example", kServerURLNotHTTPS},
      {"http://example.com", kServerURLNotHTTPS},
      {"http://[::2]", kServerURLNotHTTPS},
      {"ftp://localhost", kServerURLNotHTTPS},
      {"ws://app.havelo.dev", kServerURLNotHTTPS},
      {"havelo+ssh://app.havelo.dev", kServerURLNotHTTPS},
      // No host, a user, or no URL at all.
      {"", kInvalidServerURL},
      {"app.havelo.dev", kInvalidServerURL},
      {"localhost:8080", kInvalidServerURL},
      {"https:app.havelo.dev", kInvalidServerURL},
      {"https://", kInvalidServerURL},
      {"https:///path", kInvalidServerURL},
      {"http://:8080", kInvalidServerURL},
      {"https://user@app.havelo.dev", kInvalidServerURL},
      {"https://user:pw@app.havelo.dev", kInvalidServerURL},
      {"https://@app.havelo.dev", kInvalidServerURL},
      {"http://x@localhost", kInvalidServerURL},
      {"ftp://u@localhost", kInvalidServerURL},
      {"https://app havelo.dev", kInvalidServerURL},
      {"mailto:someone@havelo.dev", kInvalidServerURL},
      {"//app.havelo.dev", kInvalidServerURL},
  };
  for (const auto& [in, want] : cases) {
    Status st = CheckAPIURL(in);
    if (want.empty()) {
      EXPECT_TRUE(st) << in << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << in;
      EXPECT_EQ(st.error().Message(), want) << in;
    }
  }
}

}  // namespace
}  // namespace hv::agentd::enroll
