// The one-shot ask and the chat engine's set-up, against the client-API
// double.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "tools/havelo-cli/internal/cli/test_util.h"

namespace hv::cli {
namespace {

using hv::testing::FakeReply;
using hv::testing::ScriptedAnswer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr std::string_view kDM = "dm_per_vantor";

size_t Occurrences(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) n++;
  return n;
}

FakeReply Reply(std::string body, std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
  FakeReply r;
  r.delay = delay;
  r.body = std::move(body);
  return r;
}

class AskTest : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    SignedIn();
    api_.SetReply("per_vantor", std::nullopt);
  }
  // What the person's side of the thread posted, in order.
  std::vector<std::string> Posted() {
    std::vector<std::string> out;
    for (const auto& m : api_.Conversation(kDM)) {
      if (m.personaId.empty()) out.push_back(m.body);
    }
    return out;
  }
  void RealPauses(std::chrono::milliseconds d) {
    sleep_ = [d](std::chrono::nanoseconds) { std::this_thread::sleep_for(d); };
  }
};

TEST_F(AskTest, RepliesAsCompactJSONWithHTMLEscaped) {
  api_.SetReply("per_vantor", Reply("<b>yes</b> & no\n"));
  auto r = Havelo({"-p", "hello", "--json", "--quiet", "0s"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  auto thread = api_.Conversation(kDM);
  ASSERT_EQ(thread.size(), 2u);
  EXPECT_EQ(
      r.out,
      R"({"declinedRuns":0,"replies":[{"body":"\u003cb\u003eyes\u003c/b\u003e \u0026 no\n","createdAt":")" +
          thread[1].createdAt + R"(","id":")" + thread[1].id + R"(","persona":"vantor"}]})" + "\n");
  EXPECT_THAT(Posted(), ElementsAre("hello"));
}

TEST_F(AskTest, PlainRepliesEndInOneLineBreakWithABlankLineBetween) {
  FakeReply two = Reply("first\n\n\n", std::chrono::milliseconds(50));
  two.more = {"second"};
  api_.SetReply("per_vantor", two);
  RealPauses(std::chrono::milliseconds(20));
  // The second reply comes within the quiet time after the first.
  auto r = Havelo({"-p", "//help me", "--quiet", "500ms"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "first\n\nsecond\n");
  // A doubled slash is sent with one removed.
  EXPECT_THAT(Posted(), ElementsAre("/help me"));
}

TEST_F(AskTest, OnlyNewMessagesOfTheCurrentPersonaAreReplies) {
  api_.SetReply("per_vantor", Reply("old answer"));
  ASSERT_EQ(Havelo({"-p", "one", "--quiet", "0s"}).out, "old answer\n");
  // The thread now ends with a reply; the next ask does not take it for its
  // own, also without the session that remembers how far it was read.
  ASSERT_TRUE(fs::RemoveAll(fs::Join(dir_, "state")).has_value());
  api_.AddPersona({"per_ada", "ada", "Ada", "", ""});
  FakeReply other = Reply("not Vantor");
  other.author = "per_ada";
  api_.SetReply("per_vantor", other);
  RealPauses(std::chrono::milliseconds(5));
  auto r = Havelo({"-p", "two", "--timeout", "150ms"});
  EXPECT_EQ(r.code, 6);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "havelo: Vantor did not answer within 150ms (the reply will be in the thread: havelo -c) (504 "
            "no_reply)\n");
  // The wish names the persona asked.
  api_.SetReply("per_ada", Reply("Ada here"));
  auto ada = Havelo({"--persona", "@ADA", "-p", "three", "--quiet", "0s", "--json"});
  EXPECT_EQ(ada.code, 0) << ada.err;
  EXPECT_THAT(ada.out, HasSubstr(R"("body":"Ada here")"));
  EXPECT_THAT(ada.out, HasSubstr(R"("persona":"ada")"));
}

// At the deadline the replies in hand are printed, quiet or not.
TEST_F(AskTest, TheDeadlineEndsTheWaitWithTheRepliesCollected) {
  api_.SetReply("per_vantor", Reply("still thinking"));
  RealPauses(std::chrono::milliseconds(5));
  auto r = Havelo({"-p", "hi", "--quiet", "1h", "--timeout", "300ms"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "still thinking\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(AskTest, RunRequestsAreDeclinedAndCounted) {
  const std::string block = R"({"argv":["rm","-rf","/tmp/x y"],"why":"tidy"})";
  FakeReply asks = Reply("Let me tidy up.");
  asks.runBlocks = {block, block, block, block};
  api_.SetReply("per_vantor", asks);
  auto r = Havelo({"-p", "tidy", "--json", "--quiet", "0s"});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string line =
      "havelo: Vantor asked to run `rm -rf '/tmp/x y'`; not run (no one at a terminal to approve it). Open "
      "the "
      "chat to approve: havelo -c\n";
  EXPECT_EQ(r.err, line + line + line +
                       "havelo: Ignored a run request: more than three run requests in one message\n");
  EXPECT_THAT(r.out, HasSubstr(R"({"declinedRuns":3,"replies":[{"body":"Let me tidy up.)"));
  std::vector<std::string> posted = Posted();
  ASSERT_EQ(posted.size(), 4u);
  EXPECT_THAT(posted[1], HasSubstr(R"("declined": true)"));
  EXPECT_THAT(posted[1], HasSubstr(R"("error": "the person at the terminal declined")"));
  EXPECT_THAT(posted[1], HasSubstr(R"("exitCode": -1)"));
}

// A persona that answers every decline with a new request would keep the
// ask going until its timeout; five declines in a row end it, and the
// replies collected so far (they carry the requests) are printed.
TEST_F(AskTest, APersonaThatKeepsAskingToRunIsStoppedAndItsRepliesPrinted) {
  FakeReply asks = Reply("Then let me try this.");
  asks.runBlocks = {R"({"argv":["true"]})"};
  const std::string body = "Then let me try this.\n\n```havelo-run\n{\"argv\":[\"true\"]}\n```";
  std::string line =
      "havelo: Vantor asked to run `true`; not run (no one at a terminal to approve it). Open the chat to "
      "approve: havelo -c\n";
  for (bool asJSON : {true, false}) {
    SCOPED_TRACE(asJSON);
    api_.SetReply("per_vantor", asks);
    std::vector<std::string> args = {"-p", "go", "--quiet", "1h", "--timeout", "30s"};
    if (asJSON) args.push_back("--json");
    auto r = Havelo(args);
    api_.SetReply("per_vantor", std::nullopt);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, line + line + line + line + line +
                         "havelo: Vantor kept asking to run commands instead of answering (5 declined in a "
                         "row); stopped (open the chat to approve them: havelo -c)\n");
    // The replies after the question, each followed by its decline; the
    // reply to the fifth decline is left to the thread.
    auto thread = api_.Conversation(kDM);
    auto question =
        std::find_if(thread.rbegin(), thread.rend(), [](const auto& m) { return m.body == "go"; });
    ASSERT_NE(question, thread.rend());
    const size_t asked = static_cast<size_t>(thread.rend() - question) - 1;
    ASSERT_GE(thread.size(), asked + 11);
    std::string want = asJSON ? R"({"declinedRuns":5,"replies":[)" : "";
    for (size_t i = 0; i < 5; ++i) {
      const auto& reply = thread[asked + 1 + 2 * i];
      ASSERT_EQ(reply.personaId, "per_vantor");
      ASSERT_EQ(reply.body, body);
      if (asJSON) {
        want += Sprintf(R"(%s{"body":"Then let me try this.\n\n```havelo-run\n{\"argv\":[\"true\"]}\n```",)"
                        R"("createdAt":"%s","id":"%s","persona":"vantor"})",
                        i == 0 ? "" : ",", reply.createdAt, reply.id);
      } else {
        want += (i == 0 ? "" : "\n") + body + "\n";
      }
    }
    if (asJSON) want += "]}\n";
    EXPECT_EQ(r.out, want);
  }
}

// The fifth decline in the middle of a poll stops the ask, but every
// request of that poll is still declined, told and counted: the ask saved
// the thread's position past them, so no chat would offer them again.
// Those behind the fifth do not add to the count in a row.
TEST_F(AskTest, EveryRequestOfThePollThatStopsTheAskIsDeclined) {
  const std::string block = R"({"argv":["true"]})";
  const std::string fenced = "\n\n```havelo-run\n" + block + "\n```";
  // One poll brings three replies with seven requests: 3, 3 and 1.
  FakeReply asks = Reply("Three.");
  asks.runBlocks = {block, block, block};
  asks.more = {"Three more." + fenced + fenced + fenced, "One more." + fenced};
  api_.SetReply("per_vantor", asks);
  auto r = Havelo({"-p", "go", "--json", "--quiet", "1h", "--timeout", "1h"});
  api_.SetReply("per_vantor", std::nullopt);
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string line =
      "havelo: Vantor asked to run `true`; not run (no one at a terminal to approve it). Open the chat to "
      "approve: havelo -c\n";
  std::string want;
  for (int i = 0; i < 7; ++i) want += line;
  EXPECT_EQ(r.err, want +
                       "havelo: Vantor kept asking to run commands instead of answering (5 declined in a "
                       "row); stopped (open the chat to approve them: havelo -c)\n");
  EXPECT_THAT(r.out, HasSubstr(R"({"declinedRuns":7,"replies":[{"body":"Three.)"));
  EXPECT_EQ(Occurrences(r.out, R"("persona":"vantor")"), 3u) << r.out;
  // The question and seven declines.
  std::vector<std::string> posted = Posted();
  ASSERT_EQ(posted.size(), 8u);
  for (size_t i = 1; i < posted.size(); ++i) EXPECT_THAT(posted[i], HasSubstr(R"("declined": true)")) << i;

  // A decline that cannot be sent behind the fifth is told but not counted.
  api_.SetReply("per_vantor", asks);
  api_.Script("SendMessage", ScriptedAnswer{.status = 0, .times = 6});
  api_.Script("SendMessage", ScriptedAnswer{.status = 400, .code = "bad", .message = "no", .times = -1});
  auto failing = Havelo({"-p", "again", "--json", "--quiet", "1h", "--timeout", "1h"});
  api_.SetReply("per_vantor", std::nullopt);
  ASSERT_EQ(failing.code, 0) << failing.err;
  EXPECT_EQ(Occurrences(failing.err, "asked to run"), 7u) << failing.err;
  EXPECT_THAT(failing.out, HasSubstr(R"({"declinedRuns":5,"replies":[)"));
}

// A reply in words between the requests starts the count again.
TEST_F(AskTest, AReplyWithoutARequestStartsTheDeclinesInARowAgain) {
  const std::string block = R"({"argv":["true"]})";
  FakeReply asks = Reply("Then let me try this.");
  asks.runBlocks = {block};
  FakeReply answers = Reply("Here is what I know without running anything.");
  answers.more = {"```havelo-run\n" + block + "\n```"};
  api_.SetReply("per_vantor", asks);
  std::istringstream in;
  std::ostringstream out, err;
  auto app = newApp(MakeIO(in, out, err, false));
  ASSERT_TRUE(app.has_value());
  app->Quiet = std::chrono::hours(1);
  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  int pauses = 0;
  // Every round declines one request, and the persona answers the decline
  // at the next poll: the fourth decline with words and a new request, the
  // others with a request alone. Eight rounds make eight declines.
  app->IO.Sleep = [&, cancel = cancel](std::chrono::nanoseconds) {
    ++pauses;
    if (pauses == 3) api_.SetReply("per_vantor", answers);
    if (pauses == 4) api_.SetReply("per_vantor", asks);
    if (pauses == 8) cancel();
  };
  auto code = oneShot(ctx, *app, "go");
  ASSERT_TRUE(code.has_value()) << code.error().Message();
  EXPECT_EQ(*code, 130);
  EXPECT_EQ(Posted().size(), 9u);
}

TEST_F(AskTest, ADeclineThatCannotBeSentIsNotCounted) {
  FakeReply asks = Reply("Shall I?");
  asks.runBlocks = {R"({"argv":["true"]})"};
  api_.SetReply("per_vantor", asks);
  api_.Script("SendMessage", ScriptedAnswer{.status = 0});
  api_.Script("SendMessage", ScriptedAnswer{.status = 400, .code = "bad", .message = "no", .times = -1});
  auto r = Havelo({"-p", "go", "--json", "--quiet", "0s"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr(R"({"declinedRuns":0,)"));
}

TEST_F(AskTest, RefusalsBeforeAnythingIsSent) {
  struct Case {
    std::vector<std::string> args;
    std::string apiKey;
    int code;
    std::string err;
  };
  const Case cases[] = {
      {{"-p", "/help"},
       "test-key",
       2,
       "havelo: slash commands (/help) work in the interactive chat; nothing was sent\n"},
      {{"-p", "  /Persona ada"},
       "test-key",
       2,
       "havelo: slash commands (/persona) work in the interactive chat; nothing was sent\n"},
      {{"-p", std::string(4001, 'x')},
       "test-key",
       1,
       "havelo: message is 4001 characters; the limit is 4000\n"},
      {{"-p", "hi"},
       "persona-test-key",
       1,
       "havelo: " + std::string(chat::ErrPersonaIdentity.Message()) + "\n"},
      {{"--persona", "nobody", "-p", "hi"}, "test-key", 1, "havelo: no persona \"nobody\" (try /persona)\n"},
  };
  for (const auto& c : cases) {
    env_["HAVELO_API_KEY"] = c.apiKey;
    auto r = Havelo(c.args);
    EXPECT_EQ(r.code, c.code) << c.args.back();
    EXPECT_EQ(r.err, c.err) << c.args.back();
    EXPECT_EQ(r.out, "");
  }
  EXPECT_THAT(api_.Requests("SendMessage"), IsEmpty());

  env_.erase("HAVELO_API_KEY");
  auto out = Havelo({"-p", "hi"});
  EXPECT_EQ(out.code, 3);
}

TEST_F(AskTest, APollThatFailsEndsTheAskEvenWithReplies) {
  api_.SetReply("per_vantor", Reply("first"));
  // Recent, then the first poll answer as usual; the next poll fails.
  api_.Script("Messages", ScriptedAnswer{.status = 0, .times = 2});
  api_.Script("Messages", ScriptedAnswer{.status = 400, .code = "bad", .message = "broken", .times = -1});
  auto r = Havelo({"-p", "hi", "--quiet", "1h"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "havelo: broken (400 bad)\n");
}

// Ctrl+C between polls: 130 and nothing printed, also with replies in hand.
TEST_F(AskTest, InterruptedBetweenPolls) {
  api_.SetReply("per_vantor", Reply("partial"));
  std::istringstream in;
  std::ostringstream out, err;
  auto app = newApp(MakeIO(in, out, err, false));
  ASSERT_TRUE(app.has_value());
  app->Quiet = std::chrono::hours(1);
  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  int pauses = 0;
  app->IO.Sleep = [&, cancel = cancel](std::chrono::nanoseconds d) {
    EXPECT_EQ(d, std::chrono::seconds(1));
    if (++pauses == 2) cancel();
  };
  auto code = oneShot(ctx, *app, "hi");
  ASSERT_TRUE(code.has_value()) << code.error().Message();
  EXPECT_EQ(*code, 130);
  EXPECT_EQ(pauses, 2);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(), "");
}

TEST_F(AskTest, NewEngineSteps) {
  std::istringstream in;
  std::ostringstream out, err;

  // Without a credential: no engine.
  env_.erase("HAVELO_API_KEY");
  auto none = newApp(MakeIO(in, out, err, false));
  ASSERT_TRUE(none.has_value());
  EngineSetup nothing = none->NewEngine(rt::Background());
  EXPECT_EQ(nothing.engine, nullptr);
  ASSERT_FALSE(nothing.err.has_value());
  EXPECT_EQ(api::Code(nothing.err.error()), "not_signed_in");

  // A persona's key: the engine and handlers, with the persona error.
  env_["HAVELO_API_KEY"] = "persona-test-key";
  auto persona = newApp(MakeIO(in, out, err, false));
  ASSERT_TRUE(persona.has_value());
  EngineSetup p = persona->NewEngine(rt::Background());
  ASSERT_NE(p.engine, nullptr);
  EXPECT_EQ(p.handlers.Engine, p.engine);
  ASSERT_FALSE(p.err.has_value());
  EXPECT_TRUE(hv::IsExactly(p.err.error(), chat::ErrPersonaIdentity));
  EXPECT_EQ(p.engine->Current().ID, "per_vantor");

  // A user's key: ready, with Whoami following the App.
  env_["HAVELO_API_KEY"] = "test-key";
  auto user = newApp(MakeIO(in, out, err, false));
  ASSERT_TRUE(user.has_value());
  user->Persona = "2";
  api_.AddPersona({"per_ada", "ada", "Ada", "", ""});
  EngineSetup u = user->NewEngine(rt::Background());
  ASSERT_TRUE(u.err.has_value()) << u.err.error().Message();
  EXPECT_EQ(u.engine->Current().ID, "per_ada");
  EXPECT_EQ(u.engine->Store.Dir, fs::Join(dir_, "state"));
  EXPECT_EQ(u.engine->Client().second, "org_test");
  ASSERT_TRUE(u.handlers.Whoami);
  EXPECT_EQ(u.handlers.Whoami(rt::Background()),
            "Test User <test@example.com>, org org_test on " + api_.URL() + " (via HAVELO_API_KEY)");
  user->ID.OrgID = "org_other";
  user->selfInfo->UserName = "Someone Else";
  EXPECT_EQ(u.handlers.Whoami(rt::Background()),
            "Someone Else <test@example.com>, org org_other on " + api_.URL() + " (via HAVELO_API_KEY)");
}

}  // namespace
}  // namespace hv::cli
