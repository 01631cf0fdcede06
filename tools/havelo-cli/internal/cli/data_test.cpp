/*
 * Checks `havelo data` from the command line to the request on the wire and back to the printed
 * answer. Each test runs Havelo against the fixture's server: one group compares the target and
 * body the server recorded, another the usage errors with status 2, and the last the formatting of
 * scripted answers. Credentials and organization come from the fixture's environment, so they are
 * set before the first run.
 */
#include <gtest/gtest.h>

#include "tools/havelo-cli/internal/cli/test_util.h"

namespace hv::cli {
namespace {

TEST_F(CliTest, DataUsageComesBeforeTheCredential) {
  auto bare = Havelo({"data"});
  EXPECT_EQ(bare.code, 2);
  EXPECT_EQ(bare.err,
            "havelo: havelo data status | describe DB | query DB SQL [--param JSON]... [--limit N] | rows DB TABLE "
            "[--limit N] | insert DB TABLE < rows.json\n");
  // Once a subcommand is given the credential is checked first, so an unknown one ends in 3 (not
  // signed in) and not in the usage status 2.
  EXPECT_EQ(Havelo({"data", "nonsense"}).code, 3);
}

TEST_F(CliTest, DataRequests) {
  SignedIn();
  // With the organization fixed no lookup is needed, so each command sends exactly one request, as
  // the count below requires.
  env_["HAVELO_ORG_ID"] = "org_test";
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> stdin;
    std::string target;  // the request's target, "" for none
    std::string body;
  };
  const std::string db = "/v1/orgs/org_test/data/databases/main";
  // Options may stand before or after the positional words, and status ignores extra ones. Limits
  // of 0 and -1 leave no trace in the body or the query string. Numbers pass through a double, so
  // 1.50 arrives as 1.5 and 1e2 as 100, and object keys arrive sorted: {"b":100,"a":"x"} becomes
  // a, then b. A single object on stdin is sent as an array of one row.
  const Case cases[] = {
      {{"data", "status", "extra", "words", "--limit", "3"}, {}, "/v1/orgs/org_test/data", ""},
      {{"data", "describe", "main"}, {}, db + "/describe?format=json", ""},
      {{"data", "query", "main", "SELECT 1", "--param", "42", "--param", "abc", "--param=[1,2]", "--param", "1.50"},
       {}, db + "/query", R"({"params":[42,"abc",[1,2],1.5],"sql":"SELECT 1"})"},
      {{"data", "query", "--limit", "5", "main", "SELECT 1"}, {}, db + "/query", R"({"limit":5,"sql":"SELECT 1"})"},
      {{"data", "query", "main", "SELECT 1", "--limit", "5"}, {}, db + "/query", R"({"limit":5,"sql":"SELECT 1"})"},
      {{"data", "query", "main", "SELECT 1", "--limit", "0"}, {}, db + "/query", R"({"sql":"SELECT 1"})"},
      {{"data", "query", "main", "SELECT 1", "--limit=-1"}, {}, db + "/query", R"({"sql":"SELECT 1"})"},
      {{"data", "rows", "main", "items", "--limit", "-1"}, {}, db + "/tables/items/rows", ""},
      {{"data", "rows", "main", "items", "--limit", "7"}, {}, db + "/tables/items/rows?limit=7", ""},
      {{"data", "insert", "main", "items"}, R"({"b":100,"a":"x"})", db + "/tables/items/rows",
       R"({"returning":true,"rows":[{"a":"x","b":100}]})"},
      {{"data", "insert", "main", "items"}, R"([{"n":1e2},{"n":2.50}])", db + "/tables/items/rows",
       R"({"returning":true,"rows":[{"n":100},{"n":2.5}]})"},
  };
  for (const auto& c : cases) {
    size_t before = api_.Requests().size();
    auto r = Havelo(c.args, c.stdin);
    EXPECT_EQ(r.code, 0) << c.args[1] << ": " << r.err;
    auto calls = api_.Requests();
    // Fatal on a mismatch, because calls.back() would otherwise be the request of an earlier row,
    // or nothing at all.
    ASSERT_EQ(calls.size(), before + 1) << c.args[1];
    EXPECT_EQ(calls.back().target, c.target);
    EXPECT_EQ(calls.back().body, c.body);
  }
}

TEST_F(CliTest, DataUsageErrors) {
  SignedIn();
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> stdin;
    std::string err;
  };
  // The insert with only one word fails on its word count before stdin matters. After that, [] and
  // null are valid JSON without rows, while [1,2] has items of the wrong kind and gets the other
  // message.
  const Case cases[] = {
      {{"data", "describe"}, {}, "havelo data describe DB"},
      {{"data", "query", "main"}, {}, "havelo data query DB \"SELECT ...\" [--param JSON]..."},
      {{"data", "rows", "main", "items", "x"}, {}, "havelo data rows DB TABLE [--limit N]"},
      {{"data", "insert", "main"}, "{}", "havelo data insert DB TABLE < rows.json   (a JSON array of objects, or one object)"},
      {{"data", "insert", "main", "t"}, "[]", "no rows on stdin"},
      {{"data", "insert", "main", "t"}, "null", "no rows on stdin"},
      {{"data", "insert", "main", "t"}, "[1,2]", "stdin is not a JSON array of rows (or one row object)"},
      {{"data", "insert", "main", "t"}, "not json", "stdin is not a JSON array of rows (or one row object)"},
      {{"data", "rows", "main", "t", "--limit", "x"}, {}, "invalid value \"x\" for flag -limit: parse error"},
      {{"data", "drop"}, {}, "unknown data command \"drop\""},
  };
  for (const auto& c : cases) {
    auto r = Havelo(c.args, c.stdin);
    EXPECT_EQ(r.code, 2) << c.args[1];
    EXPECT_EQ(r.err, "havelo: " + c.err + "\n");
  }
}

TEST_F(CliTest, DataAnswersAreIndented) {
  SignedIn();
  // An empty object stays on one line as {}, while filled arrays and objects open one level of two
  // spaces each.
  api_.Script("DataStatus", testing::ScriptedAnswer{.status = 200, .body = R"({"a":[1,{"b":null}],"c":{}})"});
  EXPECT_EQ(Havelo({"data", "status"}).out, "{\n  \"a\": [\n    1,\n    {\n      \"b\": null\n    }\n  ],\n  \"c\": {}\n}\n");
  // Text that is not JSON passes through unchanged, with "<" and ">" unescaped.
  api_.Script("DataStatus", testing::ScriptedAnswer{.status = 200, .body = "plain <text>", .contentType = "text/plain"});
  EXPECT_EQ(Havelo({"data", "status"}).out, "plain <text>\n");
  // A 204 has no body, so only the closing line feed is printed and the run still counts as a
  // success.
  api_.Script("DataStatus", testing::ScriptedAnswer{.status = 204});
  EXPECT_EQ(Havelo({"data", "status"}).out, "\n");
  api_.Script("DataDescribe", testing::ScriptedAnswer{.status = 404, .message = "no such database"});
  auto missing = Havelo({"data", "describe", "nope"});
  EXPECT_EQ(missing.code, 4);
  // This 404 carries no code, so the general text leads and the service's message follows in
  // brackets.
  EXPECT_EQ(missing.err, "havelo: not found, or not on for this organization (no such database)\n");
}

}  // namespace
}  // namespace hv::cli
