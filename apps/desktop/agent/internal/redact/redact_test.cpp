#include "apps/desktop/agent/internal/redact/redact.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace hv::agentd::redact {
namespace {

TEST(Redactor, Table) {
  const std::string hex64(64, 'a');
  struct Case {
    std::string name;
    std::vector<std::string> known;
    bool nullRedactor;
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"7-byte value is not registered", {"abcdefg"}, false, "x abcdefg y", "x abcdefg y"},
      {"8-byte value everywhere", {"abcdefgh"}, false, "abcdefghabcdefgh; abcdefgh",
       "[REDACTED][REDACTED]; [REDACTED]"},
      {"added twice", {"s3cr3t-value", "s3cr3t-value"}, false, "v=s3cr3t-value", "v=[REDACTED]"},
      {"longer value containing a shorter one is replaced whole", {"abcdefgh", "abcdefgh-1234"}, false,
       "abcdefgh-1234 abcdefgh", "[REDACTED] [REDACTED]"},
      {"null redactor: a bare token stays visible", {}, true, "ipc " + hex64, "ipc " + hex64},
      {"null redactor: patterns apply", {}, true, "token: " + hex64, "token: [REDACTED]"},
      {"registered values need a redactor", {}, true, "abcdefgh", "abcdefgh"},
      {"bearer header ends as two markers", {}, false, "Authorization: Bearer abcdefgh12345",
       "Authorization: [REDACTED] [REDACTED]"},
      {"short credential stays after the marker", {}, false, "Authorization: Bearer abc123",
       "Authorization: [REDACTED] abc123"},
      {"scheme word kept as written", {}, false, "sent TOKEN abcdefgh1 ok", "sent TOKEN [REDACTED] ok"},
      {"machine and basic schemes", {}, false, "Machine a.b~c+d/e=f Basic QWxhZGRpbjpvcGVu",
       "Machine [REDACTED] Basic [REDACTED]"},
      {"token with a colon loses its first word", {}, false, "token: abc def", "token: [REDACTED] def"},
      {"json password", {}, false, R"({"password":"hunter2","user":"ann"})",
       R"({"password":"[REDACTED]","user":"ann"})"},
      {"query string token", {}, false, "a=1&token=xyz123&b=2", "a=1&token=[REDACTED]&b=2"},
      {"api key spellings", {}, false, "API-KEY=k1 api_key: k2 apikey=k3",
       "API-KEY=[REDACTED] api_key: [REDACTED] apikey=[REDACTED]"},
      {"grant with a colon", {}, false, "grant: read write", "grant: [REDACTED] write"},
      {"grant with an equals sign", {}, false, "grant = admin", "grant = [REDACTED]"},
      {"grant in a sentence", {}, false, "the grant was made", "the grant was made"},
      {"service token prefixes", {}, false, "hvmp_abcdefgh hvmx_ABCDEFGH hvmt_a-b_c1234 hvut_12345678",
       "[REDACTED] [REDACTED] [REDACTED] [REDACTED]"},
      {"service token with 7 characters", {}, false, "code hvmp_abcdefg", "code hvmp_abcdefg"},
      {"service token without a word boundary", {}, false, "xhvmp_abcdefgh 1hvmt_abcdefgh _hvut_abcdefgh",
       "xhvmp_abcdefgh 1hvmt_abcdefgh _hvut_abcdefgh"},
      {"signed web token", {}, false, "jwt eyJhbGciOiJI.eyJzdWIi.c2lnbmF0dXJl end", "jwt [REDACTED] end"},
      {"web token part too short", {}, false, "eyJhbGciOiJI.abc.c2lnbmF0dXJl", "eyJhbGciOiJI.abc.c2lnbmF0dXJl"},
      {"private key block", {}, false,
       "before\n-----BEGIN RSA PRIVATE KEY-----\nMIIEow\nAAAA==\n-----END RSA PRIVATE KEY-----\nafter",
       "before\n[REDACTED]\nafter"},
      {"two key blocks stay apart", {}, false,
       "-----BEGIN PRIVATE KEY-----\na\n-----END PRIVATE KEY----- mid -----BEGIN EC PRIVATE KEY-----\nb\n"
       "-----END EC PRIVATE KEY-----",
       "[REDACTED] mid [REDACTED]"},
      {"key markers are case-sensitive", {}, false, "-----begin private key-----\nx\n-----end private key-----",
       "-----begin private key-----\nx\n-----end private key-----"},
      {"invalid UTF-8 in a value", {}, false, "password=\xff\xfe" "abc rest", "password=[REDACTED] rest"},
      {"invalid UTF-8 inside a value", {}, false, "token=ab\xff" "cd&x=\xc3\xa9 Bearer abcdefgh\x80",
       "token=[REDACTED]&x=\xc3\xa9 Bearer [REDACTED]\x80"},
      {"folded key letters", {}, false, "TO\xe2\x84\xaa" "EN: v1", "TO\xe2\x84\xaa" "EN: [REDACTED]"},
      {"registered value, then patterns", {"my-enrolment-secret"}, false, "secret=my-enrolment-secret x",
       "secret=[REDACTED] x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Redactor r;
    for (const std::string& k : c.known) r.Add(k);
    EXPECT_EQ(c.nullRedactor ? String(nullptr, c.in) : r.String(c.in), c.want);
  }
}

// The daemon's own lines about its token files: a key that ends a file
// name, followed by the error's words, is no secret; a value after it is.
TEST(Redactor, TokenFileErrorsStayReadable) {
  const std::string dir = "/Users/ann/Library/Application Support/Havelo/agent";
  const std::string hex = "3f9c0a17d2e84b6c5a0e91f7c2d4b8a6e1f3079c5d2a8b4e6f1c0d9a7b3e5c28";
  struct Case {
    std::string name;
    std::string in;
    std::string want;  // empty: unchanged
  };
  const std::vector<Case> cases = {
      {"rename onto a folder",
       "host: atomic write " + dir + "/ipc.token: rename " + dir + "/ipc.token: is a directory", ""},
      {"rename refused",
       "host: atomic write " + dir + "/ipc.token: rename " + dir + "/ipc.token: permission denied", ""},
      {"state folder gone",
       "host: atomic write " + dir + "/agent.token: open " + dir +
           "/.tmp-agent.token-9d41c07be2a35f18: no such file or directory",
       ""},
      {"missing", "open " + dir + "/ipc.token: no such file or directory", ""},
      {"not a regular file", "open " + dir + "/ipc.token: not a regular file", ""},
      {"a link", "open /run/a/ipc.token: refusing to follow a symbolic link", ""},
      {"a bare file name", "/run/a/token: is a directory", ""},
      {"the token after its file name", dir + "/ipc.token: " + hex, dir + "/ipc.token: [REDACTED]"},
      {"a value that is not a lower-case word", "/run/a/ipc.token: Hunter2 /run/a/ipc.token: x-y z",
       "/run/a/ipc.token: [REDACTED] /run/a/ipc.token: [REDACTED] z"},
      {"an equals sign after the file name", "/run/a/ipc.token=abcdef", "/run/a/ipc.token=[REDACTED]"},
      {"quoted key", R"("/run/a/token": "abcdef")", R"("/run/a/token": "[REDACTED]")"},
      {"two spaces after the colon", "/run/a/ipc.token:  abcdef", "/run/a/ipc.token:  [REDACTED]"},
      {"a key after a space in a path", "/run/my token: abcdef", "/run/my token: [REDACTED]"},
      {"a query is no file name", "GET /cb?token: abcdef", "GET /cb?token: [REDACTED]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(String(nullptr, c.in), c.want.empty() ? c.in : c.want);
  }
}

TEST(Redactor, PatternTableIsFixed) {
  const auto& p = Patterns();
  ASSERT_EQ(p.size(), 5u);
  EXPECT_EQ(p[1].expr, R"((?i)\b(bearer|machine|basic|token)\s+[A-Za-z0-9._~+/=-]{8,})");
  EXPECT_EQ(p[1].replacement, "${1} [REDACTED]");
  EXPECT_EQ(p[4].replacement, "${1}[REDACTED]");
  for (size_t i : {0u, 2u, 3u}) EXPECT_EQ(p[i].replacement, "[REDACTED]");
}

TEST(Redactor, AddWhileOthersRedact) {
  Redactor r;
  std::vector<std::string> values;
  for (int i = 0; i < 50; i++) values.push_back("value-" + std::string(static_cast<size_t>(8 + i), 'x') + "-end");
  std::thread adder([&] {
    for (const std::string& v : values) r.Add(v);
  });
  for (int i = 0; i < 200; i++) {
    std::string out = r.String("a " + values.back() + " b");
    EXPECT_TRUE(out == "a " + values.back() + " b" || out == "a [REDACTED] b") << out;
  }
  adder.join();
  // Once all are in, the longest is replaced whole, never a shorter one inside it.
  EXPECT_EQ(r.String(values.back()), "[REDACTED]");
}

}  // namespace
}  // namespace hv::agentd::redact
