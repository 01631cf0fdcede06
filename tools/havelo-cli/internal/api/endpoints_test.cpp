/*
 * Runs the client's endpoint methods against a fake service and checks both directions of the
 * exchange. The first test is a table that compares the route, method, raw target and body of each
 * request with the expected text. The second reads the fake's own answers into records, and the
 * third scripts irregular answers to pin down how forgiving the decoding is. The tests share a
 * fixture whose organization, issue and secret ids contain characters that need escaping, so a
 * missing escape shows up as a wrong target.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "tools/havelo-cli/internal/api/api.h"
#include "tools/havelo-cli/internal/api/test_util.h"

namespace hv::cli::api {
namespace {

using ::testing::ElementsAre;

// The slash and the space make the three encodings differ: a%2Fb%20c in a path, a%2Fb+c in a query
// and plain a/b c in a JSON body.
constexpr const char* kOrg = "a/b c";

// A function, because the base class constructor needs finished options before the fixture's own
// body runs.
hv::testing::FakeClientAPI::Options OddOrg() {
  hv::testing::FakeClientAPI::Options o;
  o.orgId = kOrg;
  return o;
}

// Uses EXPECT because ASSERT macros need a function that returns void. Bad text is recorded as a
// failure and a default value is returned, so the test goes on.
json::Value Parsed(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// Gives each test a fake service that knows the odd organization plus one issue and one vault
// secret. GoogleTest builds a new fixture per test, so changes made by one test do not reach the
// next through its members.
class EndpointsTest : public APITest {
 protected:
  EndpointsTest() : APITest(OddOrg()) {}
  void SetUp() override {
    // GoogleTest calls only the overriding SetUp, so the base set-up has to be called by hand.
    APITest::SetUp();
    // The id holds a space and a slash, so GetIssue has to ask for iss%201%2Fx.
    api_.AddIssue(hv::testing::FakeIssue{.id = "iss 1/x", .title = "Login fails"});
    api_.AddVaultSecret(hv::testing::FakeVaultSecret{.id = "sec/1", .name = "TOKEN", .value = "v1"});
  }
};

// Each method's request as the service sees it: the raw target (escapes
// kept), and the body with its keys sorted.
TEST_F(EndpointsTest, EveryMethodSendsItsTargetQueryAndBody) {
  const auto ctx = rt::Background();
  // The const reference also proves at compile time that these methods can be called on a const
  // client.
  const Client& c = *client_;
  // One row of the table. The rows are filled by position, so new members belong at the end with a
  // default, as ok has.
  struct Case {
    // The fake's name for the endpoint. Rows may share it when one method is tried with different
    // arguments.
    std::string route;
    std::function<Status()> call;
    std::string method, target, body;
    // Whether the call should succeed. Rows with false still have their request checked in full.
    bool ok = true;
  };
  // Drops the value of a Result so that it fits the Status the table stores. Methods that already
  // return Status are called without it.
  auto st = [](auto r) -> Status {
    if (r) return Ok();
    return r.error();
  };
  // The rows run in order against one fake, so its state carries over. Keep rows that use a record
  // ahead of the one that deletes it, as VaultRotate stands before VaultDelete for sec/1.
  std::vector<Case> cases = {
      {"Me", [&] { return st(c.Me(ctx)); }, "GET", "/v1/me", ""},
      {"PersonaMe", [&] { return st(c.PersonaMe(ctx)); }, "GET", "/v1/persona/me", "", false},
      {"PairStart", [&] { return st(c.PairStart(ctx, "havelo-cli")); }, "POST", "/v1/mcp/pair/start",
       R"({"clientName":"havelo-cli"})", false},
      {"PairPoll", [&] { return st(c.PairPoll(ctx, "dc-1")); }, "POST", "/v1/mcp/pair/poll",
       R"({"deviceCode":"dc-1"})", false},
      {"VaultEnv", [&] { return st(c.VaultEnv(ctx, kOrg)); }, "GET", "/v1/orgs/a%2Fb%20c/vault-env", ""},
      {"VaultEnvReveal", [&] { return st(c.VaultEnvReveal(ctx, kOrg, {"TOKEN", "B"}, "run", "d1")); }, "POST",
       "/v1/orgs/a%2Fb%20c/vault-env/reveal", R"({"commandDigest":"d1","names":["TOKEN","B"],"purpose":"run"})"},
      {"VaultEnvReveal", [&] { return st(c.VaultEnvReveal(ctx, kOrg, {"TOKEN"}, "get", "")); }, "POST",
       "/v1/orgs/a%2Fb%20c/vault-env/reveal", R"({"names":["TOKEN"],"purpose":"get"})"},
      {"VaultEnvExternalAuthorize",
       [&] { return c.VaultEnvExternalAuthorize(ctx, kOrg, {"gcp:projects/p/secrets/s"}, "agent_run", "d2"); },
       "POST", "/v1/orgs/a%2Fb%20c/vault-env/external/authorize",
       R"({"commandDigest":"d2","provider":"gcp","purpose":"agent_run","refs":["gcp:projects/p/secrets/s"]})"},
      {"VaultEnvExternalAuthorize", [&] { return c.VaultEnvExternalAuthorize(ctx, kOrg, {"gcp:x"}, "env", ""); },
       "POST", "/v1/orgs/a%2Fb%20c/vault-env/external/authorize",
       R"({"provider":"gcp","purpose":"env","refs":["gcp:x"]})"},
      {"VaultList", [&] { return st(c.VaultList(ctx, kOrg)); }, "GET", "/v1/vault/secrets?orgId=a%2Fb+c", ""},
      {"VaultCreate", [&] { return c.VaultCreate(ctx, {kOrg, "NEW", "api_key", "", "v"}); }, "POST",
       "/v1/vault/secrets", R"({"kind":"api_key","name":"NEW","scopeId":"a/b c","scopeType":"org","value":"v"})"},
      {"VaultCreate", [&] { return c.VaultCreate(ctx, {kOrg, "N2", "generic", "d <&>", "v"}); }, "POST",
       "/v1/vault/secrets",
       R"({"description":"d \u003c\u0026\u003e","kind":"generic","name":"N2","scopeId":"a/b c","scopeType":"org","value":"v"})"},
      {"VaultRotate", [&] { return c.VaultRotate(ctx, "sec/1", "v2"); }, "PATCH", "/v1/vault/secrets/sec%2F1",
       R"({"value":"v2"})"},
      {"VaultDelete", [&] { return c.VaultDelete(ctx, "sec/1"); }, "DELETE", "/v1/vault/secrets/sec%2F1", ""},
      {"DataStatus", [&] { return st(c.DataStatus(ctx, kOrg)); }, "GET", "/v1/orgs/a%2Fb%20c/data", ""},
      {"DataDescribe", [&] { return st(c.DataDescribe(ctx, kOrg, "main")); }, "GET",
       "/v1/orgs/a%2Fb%20c/data/databases/main/describe?format=json", ""},
      {"DataQuery", [&] { return st(c.DataQuery(ctx, {kOrg, "main", "SELECT 1", {}, 0})); }, "POST",
       "/v1/orgs/a%2Fb%20c/data/databases/main/query", R"({"sql":"SELECT 1"})"},
      {"DataQuery",
       [&] {
         // The object goes in as b, a and is expected as a, b, so nested keys are sorted too. The
         // array keeps its order, with 1.5 first.
         return st(c.DataQuery(ctx, {kOrg, "main", "SELECT ?", {Parsed("1.5"), Parsed(R"({"b":1,"a":2})")}, 5}));
       },
       "POST", "/v1/orgs/a%2Fb%20c/data/databases/main/query",
       R"({"limit":5,"params":[1.5,{"a":2,"b":1}],"sql":"SELECT ?"})"},
      {"DataRows", [&] { return st(c.DataRows(ctx, kOrg, "main", "items", 0)); }, "GET",
       "/v1/orgs/a%2Fb%20c/data/databases/main/tables/items/rows", ""},
      {"DataRows", [&] { return st(c.DataRows(ctx, kOrg, "main", "items", 3)); }, "GET",
       "/v1/orgs/a%2Fb%20c/data/databases/main/tables/items/rows?limit=3", ""},
      {"DataInsert", [&] { return st(c.DataInsert(ctx, kOrg, "main", "items", {Parsed(R"({"z":1,"a":"x"})")})); },
       "POST", "/v1/orgs/a%2Fb%20c/data/databases/main/tables/items/rows",
       R"({"returning":true,"rows":[{"a":"x","z":1}]})"},
      {"Personas", [&] { return st(c.Personas(ctx, kOrg)); }, "GET", "/v1/orgs/a%2Fb%20c/personas", ""},
      {"OpenPersonaDM", [&] { return st(c.OpenPersonaDM(ctx, kOrg, "per_vantor")); }, "POST",
       "/v1/orgs/a%2Fb%20c/personas/per_vantor/dm", "{}"},
      {"SendMessage", [&] { return st(c.SendMessage(ctx, "dm_per_vantor", "hi", "cm-1")); }, "POST",
       "/v1/chat/conversations/dm_per_vantor/messages", R"({"body":"hi","clientMsgId":"cm-1"})"},
      {"Messages", [&] { return st(c.Messages(ctx, "dm_per_vantor", 0, 0)); }, "GET",
       "/v1/chat/conversations/dm_per_vantor/messages", ""},
      {"Messages", [&] { return st(c.Messages(ctx, "dm_per_vantor", 2, 10)); }, "GET",
       "/v1/chat/conversations/dm_per_vantor/messages?after=2&limit=10", ""},
      {"SearchIssues", [&] { return st(c.SearchIssues(ctx, kOrg, "", 0)); }, "GET",
       "/v1/orgs/a%2Fb%20c/issues?limit=0", ""},
      {"SearchIssues", [&] { return st(c.SearchIssues(ctx, kOrg, "log in&", 15)); }, "GET",
       "/v1/orgs/a%2Fb%20c/issues?limit=15&search=log+in%26", ""},
      {"GetIssue", [&] { return st(c.GetIssue(ctx, "iss 1/x")); }, "GET", "/v1/issues/iss%201%2Fx", ""},
      {"CommentIssue", [&] { return c.CommentIssue(ctx, "iss 1/x", "looks good"); }, "POST",
       "/v1/issues/iss%201%2Fx/comments", R"({"body":"looks good"})"},
      {"Followups", [&] { return st(c.Followups(ctx, kOrg)); }, "GET",
       "/v1/orgs/a%2Fb%20c/agent-chat/followups?state=open", ""},
      {"OpenHandoffs", [&] { return st(c.OpenHandoffs(ctx, kOrg)); }, "GET",
       "/v1/orgs/a%2Fb%20c/browser-handoffs?state=open", ""},
  };
  for (const auto& tc : cases) {
    // Counted before the call, so the check below can tell that this call sent exactly one
    // request.
    size_t before = api_.Requests().size();
    Status result = tc.call();
    EXPECT_EQ(result.has_value(), tc.ok) << tc.target << ": " << Text(result);
    // A local copy, which keeps the reference got valid through the checks.
    auto all = api_.Requests();
    // Has to stop the test on a mismatch: with no new request, back() would give an earlier row's
    // request or read an empty list.
    ASSERT_EQ(all.size(), before + 1) << tc.target;
    const auto& got = all.back();
    EXPECT_EQ(got.route, tc.route) << tc.target;
    EXPECT_EQ(got.method, tc.method) << tc.target;
    // Compared undecoded, so %2F and a plain slash count as different.
    EXPECT_EQ(got.target, tc.target);
    EXPECT_EQ(got.body, tc.body) << tc.target;
  }
  // 25 methods, each at least once.
  std::set<std::string> routes;
  // The set counts a repeated route once: the 32 rows hold seven repeats, which leaves 25. A new
  // method needs a row here and a higher count below.
  for (const auto& tc : cases) routes.insert(tc.route);
  EXPECT_EQ(routes.size(), 25u);
}

TEST_F(EndpointsTest, AnswersDecodeIntoTheirRecordsAndRawJSONStaysByteExact) {
  const auto ctx = rt::Background();
  auto status = client_->DataStatus(ctx, kOrg);
  ASSERT_TRUE(status.has_value()) << Text(status);
  // The text is chosen to change if it were parsed and written again: zeta stands before alpha,
  // 0.50 has a trailing zero, 1e4 an exponent, -0.0 a sign, and 12345678901234567890 exceeds a
  // signed 64-bit integer.
  EXPECT_EQ(status->bytes,
            R"({"zeta":true,"databases":[{"tables":1,"name":"main","sizeMb":0.50}],"limits":{"maxRows":1e4,"big":12345678901234567890},"alpha":-0.0})");

  auto view = client_->VaultEnv(ctx, kOrg);
  ASSERT_TRUE(view.has_value()) << Text(view);
  EXPECT_TRUE(view->Enabled);
  EXPECT_EQ(view->Principal.Type, "user");
  // The size is asserted before indexing, since reading element 0 of an empty vector is undefined.
  ASSERT_EQ(view->Secrets.size(), 1u);
  EXPECT_EQ(view->Secrets[0].Name, "TOKEN");
  // SetUp gives the secret no description, and the record shows that as an empty optional, not as
  // empty text.
  EXPECT_FALSE(view->Secrets[0].Description.has_value());
  ASSERT_EQ(view->Providers.size(), 1u);
  EXPECT_THAT(view->Providers[0].Prefixes, ElementsAre("gcp:"));

  auto values = client_->VaultEnvReveal(ctx, kOrg, {"TOKEN"}, "run", "");
  ASSERT_TRUE(values.has_value()) << Text(values);
  ASSERT_EQ(values->size(), 1u);
  // The value SetUp stored under TOKEN, so the answer was unpacked from its values member.
  EXPECT_EQ((*values)[0].Value, "v1");

  auto personas = client_->Personas(ctx, kOrg);
  ASSERT_TRUE(personas.has_value()) << Text(personas);
  ASSERT_EQ(personas->size(), 1u);
  EXPECT_EQ((*personas)[0].Handle, "vantor");
  EXPECT_EQ((*personas)[0].Owner.Name, "Havelo");

  auto conv = client_->OpenPersonaDM(ctx, kOrg, "per_vantor");
  ASSERT_TRUE(conv.has_value()) << Text(conv);
  EXPECT_EQ(*conv, "dm_per_vantor");
  // Uses the id that OpenPersonaDM just returned, the way a caller chains the two.
  auto sent = client_->SendMessage(ctx, *conv, "hello", "cm-1");
  ASSERT_TRUE(sent.has_value()) << Text(sent);
  EXPECT_EQ(sent->Seq, 1);
  EXPECT_EQ(sent->ClientMsg, "cm-1");
  ASSERT_TRUE(sent->Author.has_value());
  EXPECT_FALSE(sent->Bot.has_value());
  // The user wrote this message, so Bot is empty and the check is false even for the persona the
  // conversation is with.
  EXPECT_FALSE(sent->FromPersona("per_vantor"));

  auto issue = client_->GetIssue(ctx, "iss 1/x");
  ASSERT_TRUE(issue.has_value()) << Text(issue);
  EXPECT_EQ(issue->Title, "Login fails");
  // SetUp sets no number, so the 1 comes from the fake.
  EXPECT_EQ(issue->Number, 1);
}

// Scripted answers take the place of the fake's own for the named route, which allows shapes it
// would not necessarily send.
TEST_F(EndpointsTest, DecodingIsLenient) {
  hv::testing::ScriptedAnswer me;
  me.status = 200;
  // Mixes keys in another case (USER, Name) with unknown ones (extra, unknown), which must not
  // disturb the rest.
  me.body = R"({"USER":{"Name":"Ann","extra":[1]},"orgs":[{"id":"o1"},{"orgId":"o2","id":"z"},
               {"name":"neither"},{"orgId":null,"id":"o4"}],"unknown":{"a":1}})";
  api_.Script("Me", me);
  auto got = client_->Me(rt::Background());
  ASSERT_TRUE(got.has_value()) << Text(got);
  EXPECT_EQ(got->User.Name, "Ann");
  // The first entry has only an id, the second prefers its orgId over z, the third has neither and
  // is dropped, and the null orgId of the last falls back to o4.
  EXPECT_THAT(got->OrgIDs(), ElementsAre("o1", "o2", "o4"));

  hv::testing::ScriptedAnswer messages;
  messages.status = 200;
  // The first message has a bot without its other fields; the second has null for both bot and
  // author.
  messages.body = R"({"messages":[{"id":"m1","seq":7,"bot":{"personaId":"per_vantor"}},
                                  {"id":"m2","seq":8,"bot":null,"author":null}]})";
  api_.Script("Messages", messages);
  auto list = client_->Messages(rt::Background(), "dm_per_vantor", 0, 0);
  ASSERT_TRUE(list.has_value()) << Text(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_TRUE((*list)[0].FromPersona("per_vantor"));
  EXPECT_FALSE((*list)[0].FromPersona("per_other"));
  // An empty persona id must not match a message without a bot, which is why FromPersona tests for
  // the bot before comparing.
  EXPECT_FALSE((*list)[1].FromPersona(""));
  EXPECT_EQ((*list)[1].Seq, 8);
}

}  // namespace
}  // namespace hv::cli::api
