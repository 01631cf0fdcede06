/*
 * Runs whole command lines through the CliTest fixture and compares the exit status, standard
 * output and standard error they leave, mostly byte for byte. A test first shapes the shared state
 * (the environment in env_, the answers scripted into api_, the chat stub in tui_) and then calls
 * Havelo, so the order of statements matters: a variable set or a server stopped early affects
 * later calls. The OneShotQuestion and Describe tests call the functions directly, without a
 * server. A reworded message has to be changed here as well.
 */
#include <gtest/gtest.h>

#include "base/fmt/fmt.h"
#include "tools/havelo-cli/internal/cli/test_util.h"

namespace hv::cli {
namespace {

// Standard error of a run without a credential. It has the same frame as the 401 row in
// ExitStatuses: a fixed opening, the error's own message, then "(havelo login)".
const std::string kNotSignedIn =
    "havelo: not signed in, or this credential was revoked or expired: not signed in: run `havelo login`, or set "
    "HAVELO_API_KEY_FILE (inside a Vantor instance the box identity is used automatically) (havelo login)\n";

TEST_F(CliTest, HelpTextIsTwentyFourLines) {
  const std::string golden =
      "havelo: your Havelo organization from the terminal.\n"
      "\n"
      "  havelo                       open the chat (Vantor and your other personas); -c resumes the last thread\n"
      "  havelo -p \"prompt\"           ask once and print the reply (stdin, when piped, is appended)\n"
      "  echo \"prompt\" | havelo       the same, from a pipe\n"
      "\n"
      "  havelo login                 sign in with a code in the browser (or --api-key-file FILE)\n"
      "  havelo logout | whoami\n"
      "\n"
      "  havelo secrets list | sets   the vault secrets this identity may use (names only)\n"
      "  havelo secrets get NAME [--reveal]          --reveal prints the value, on a terminal only\n"
      "  havelo secrets set NAME [--kind K] [--description D]   the value is read from stdin or a hidden prompt\n"
      "  havelo secrets rm NAME [--yes]\n"
      "  havelo run [--secrets A,ENV=B] [--secret-set S] [--mask] -- CMD [ARGS...]\n"
      "                               run CMD with those secrets in ITS environment only\n"
      "  havelo env [--secrets ...] [--secret-set S] [--reveal]  export lines (values only with --reveal, on a terminal)\n"
      "\n"
      "  havelo data status | describe DB | query DB SQL [--param JSON]... [--limit N]\n"
      "  havelo data rows DB TABLE [--limit N] | insert DB TABLE  (a JSON array of rows on stdin)\n"
      "\n"
      "Flags for the chat: --persona HANDLE, -c/--continue, --json (with -p), --timeout 10m.\n"
      "Identity: inside a Vantor instance the box identity is used automatically; elsewhere havelo login, or\n"
      "HAVELO_API_KEY_FILE / HAVELO_API_KEY. Server: HAVELO_URL. Org: HAVELO_ORG_ID (or --org).\n"
      "Never pass a key or a secret value as an argument: argv is visible to every process on the machine.\n";
  EXPECT_EQ(std::count(golden.begin(), golden.end(), '\n'), 24);
  for (auto args : std::vector<std::vector<std::string>>{{"--help"}, {"-h"}, {"help"}, {"help", "anything"}}) {
    auto r = Havelo(args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, golden) << args.front();
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(CliTest, WordsThatNeedNoIdentity) {
  // A broken key file stops every command but these.
  env_["HAVELO_API_KEY_FILE"] = fs::Join(dir_, "missing");
  for (auto args : std::vector<std::vector<std::string>>{{"version"}, {"--version"}, {"version", "x"}}) {
    auto r = Havelo(args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "havelo 0.2.47\n");
  }
  EXPECT_EQ(Havelo({"logout"}).out, "No stored login.\n");
  // whoami does resolve the identity, so the unreadable file ends it with 1, the plain failure,
  // and not with 3, the status for being signed out.
  auto r = Havelo({"whoami"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "havelo: reading the key file: open " + fs::Join(dir_, "missing") + ": no such file or directory\n");
}

TEST_F(CliTest, UsageErrors) {
  const std::string refuse =
      ": argv is visible to other processes and lands in shell history; use a file, stdin or the environment\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // A refused name is caught as --name=value, as a lone word with one or two dashes, and after a
  // command word, as in data --api-key=k. In the walk row the --token behind "--" is passed over,
  // so the run fails on the unknown word instead.
  const Case cases[] = {
      {{"--token=x", "whoami"}, "havelo: refusing --token" + refuse},
      {{"-password", "x"}, "havelo: refusing --password" + refuse},
      {{"--secret-value"}, "havelo: refusing --secret-value" + refuse},
      {{"data", "--api-key=k"}, "havelo: refusing --api-key" + refuse},
      // Case matters, bare words and what follows "--" are never refused.
      {{"--Token", "x"}, "havelo: flag provided but not defined: -Token\n"},
      {{"token"}, "havelo: unknown command \"token\" (havelo --help)\n"},
      {{"walk", "--", "tool", "--token", "x"}, "havelo: unknown command \"walk\" (havelo --help)\n"},
      {{"--nope"}, "havelo: flag provided but not defined: -nope\n"},
      {{"--timeout", "soon"}, "havelo: invalid value \"soon\" for flag -timeout: parse error\n"},
      {{"--org"}, "havelo: flag needs an argument: -org\n"},
      {{"chat", "a", "b"}, "havelo: unexpected \"a b\" (to ask once: havelo -p \"...\")\n"},
      {{"-p", "   "}, "havelo: nothing to ask: havelo -p \"your question\"\n"},
      {{"login", "--nope"}, "havelo: flag provided but not defined: -nope\n"},
      {{"login", "-h"}, "havelo: flag: help requested\n"},
  };
  for (const auto& c : cases) {
    auto r = Havelo(c.args);
    EXPECT_EQ(r.code, 2) << c.args.front();
    EXPECT_EQ(r.err, c.err) << c.args.front();
    EXPECT_EQ(r.out, "");
  }
  // Each of these runs must end before the service is contacted.
  EXPECT_TRUE(api_.Requests().empty());
}

TEST_F(CliTest, Whoami) {
  SignedIn();
  // Here --json comes after the command word, so it is an ignored extra word and the plain line is
  // printed. Before the word, as in the next run, it is the global flag.
  auto plain = Havelo({"whoami", "--json"});
  EXPECT_EQ(plain.code, 0);
  const std::string line = "Test User <test@example.com>, org org_test on " + api_.URL() + " (via HAVELO_API_KEY)\n";
  EXPECT_EQ(plain.out, line);
  auto json = Havelo({"--json", "whoami"});
  EXPECT_EQ(json.code, 0);
  EXPECT_EQ(json.out, R"({"email":"test@example.com","inInstance":false,"org":"org_test","server":")" + api_.URL() +
                          R"(","source":"env","user":"Test User"})"
                          "\n");
  EXPECT_EQ(Havelo({"whoami", "extra", "words"}).out, line);
}

TEST_F(CliTest, WhoamiWithAPersonaKeyInsideAnInstance) {
  // With HAVELO_URL gone the server comes from HV_BRIDGE_API_URL, whose "/v1/" ending does not
  // appear in the expected line.
  env_.erase("HAVELO_URL");
  env_["HV_PERSONA_KEY_FILE"] = WriteFile("persona.key", api_.Opts().personaKey + "\n");
  env_["HV_BRIDGE_API_URL"] = api_.URL() + "/v1/";
  env_["HV_BRIDGE_ORG_ID"] = "org_test";
  auto r = Havelo({"whoami"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "Vantor (persona of Test User <test@example.com>), org org_test on " + api_.URL() +
                       " (via this Vantor instance's identity)\n");
  auto json = Havelo({"--json", "whoami"});
  EXPECT_NE(json.out.find(R"("inInstance":true,"org":"org_test","persona":"Vantor","server")"), std::string::npos)
      << json.out;
  // Inside an instance login refuses, even with a key file.
  auto login = Havelo({"login", "--api-key-file", env_["HV_PERSONA_KEY_FILE"]});
  EXPECT_EQ(login.code, 2);
  EXPECT_EQ(login.err,
            "havelo: inside a Vantor instance a login is held in memory only (the instance's disk is shared with its "
            "agent): open the chat with `havelo` and type /login\n");
}

TEST_F(CliTest, ExitStatuses) {
  auto none = Havelo({"whoami"});
  // Status 3 covers a missing credential as well as the 401 and 403 answers further down; here
  // nothing may be sent at all.
  EXPECT_EQ(none.code, 3);
  EXPECT_EQ(none.err, kNotSignedIn);
  EXPECT_TRUE(api_.Requests().empty());

  SignedIn();
  // Three entries but two usable ones: the second has an orgId besides its id and counts once, the
  // third has neither, so the message says 2.
  const std::string twoOrgs = R"({"user":{"id":"u","name":"N"},"orgs":[{"id":"a"},{"orgId":"b","id":"x"},{"name":"none"}]})";
  api_.Script("Me", testing::ScriptedAnswer{.status = 200, .body = twoOrgs});
  auto two = Havelo({"whoami"});
  EXPECT_EQ(two.code, 2);
  EXPECT_EQ(two.err, "havelo: this identity reaches 2 organizations; pick one with --org ORG_ID or HAVELO_ORG_ID\n");
  // --org settles it; an empty --org= leaves the environment as it was.
  EXPECT_EQ(Havelo({"--org", "org_test", "whoami"}).code, 0);
  // The variable stays set for the rows below, so data status already has its organization and
  // needs no lookup.
  env_["HAVELO_ORG_ID"] = "org_test";
  EXPECT_EQ(Havelo({"--org=", "whoami"}).code, 0);

  struct Case {
    int status;
    std::string code;
    int exit;
    std::string err;
  };
  // The status picks the exit: 401 and 403 give 3, 404 gives 4, 501 gives 5, 429 and 503 give 6,
  // and 500 gives 1. The text is the message with status and code in brackets; an empty code
  // leaves the number alone, as in (503). A 404 without a code is reworded, while one with a code,
  // such as no_db, keeps the service's message.
  const Case cases[] = {
      {429, "rate_limited", 6, "havelo: slow down (429 rate_limited)\n"},
      {503, "", 6, "havelo: slow down (503)\n"},
      {501, "not_implemented", 5, "havelo: slow down (501 not_implemented)\n"},
      {500, "boom", 1, "havelo: slow down (500 boom) {\"at\":1}\n"},
      {403, "forbidden", 3, "havelo: slow down (403 forbidden)\n"},
      {404, "", 4, "havelo: not found, or not on for this organization (slow down)\n"},
      {404, "no_db", 4, "havelo: slow down (404 no_db)\n"},
      {401, "unauthorized", 3, "havelo: not signed in, or this credential was revoked or expired: slow down (havelo login)\n"},
  };
  for (const auto& c : cases) {
    testing::ScriptedAnswer a;
    a.status = c.status;
    a.code = c.code;
    a.message = "slow down";
    if (c.status == 500) a.details = R"({"at":1})";
    a.retryAfter = "0";
    // 429 and 503 are asked twice more.
    a.times = c.status == 429 || c.status == 503 ? 3 : 1;
    // For 429 and 503 the first try and both repeats must meet the scripted failure, or the error
    // would not reach the output.
    api_.Script("DataStatus", a);
    auto r = Havelo({"data", "status"});
    EXPECT_EQ(r.code, c.exit) << c.status;
    EXPECT_EQ(r.err, c.err) << c.status;
  }

  // Nothing listens: a network error.
  api_.Stop();
  auto refused = Havelo({"whoami"});
  EXPECT_EQ(refused.code, 7);
  // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
  // rest of the message open.
  EXPECT_EQ(refused.err.rfind("havelo: network error: ", 0), 0u) << refused.err;
}

TEST_F(CliTest, ChatAndOneShot) {
  SignedIn();
  auto noTerminal = Havelo({});
  EXPECT_EQ(noTerminal.code, 1);
  EXPECT_EQ(noTerminal.err, "havelo: the interactive chat needs a terminal\n");

  std::string seen;
  tui_ = [&](const rt::ContextPtr&, App& app) {
    seen = app.Persona + "/" + (app.Resume ? "resume" : "new") + "/" + app.ID.OrgID;
    return Ok();
  };
  EXPECT_EQ(Havelo({"--persona", "vantor", "-c", "chat"}).code, 0);
  // Nothing follows the last slash: OrgID is still empty when the chat opens, even with a
  // credential.
  EXPECT_EQ(seen, "vantor/resume/");
  // Cleared so that a run that does not reach the stub cannot pass on the old value.
  seen.clear();
  EXPECT_EQ(Havelo({"-p", ""}).code, 0);  // an empty -p on a terminal opens the chat
  EXPECT_EQ(seen, "/new/");

  // Standard input from an empty file and no -p.
  auto empty = Havelo({}, "");
  // An empty file is not a terminal, so it counts as a blank question and not as a request for the
  // chat.
  EXPECT_EQ(empty.code, 2);
  EXPECT_EQ(empty.err, "havelo: nothing to ask: havelo -p \"your question\"\n");
}

TEST(OneShotQuestion, Assembly) {
  struct Case {
    std::string print;
    std::optional<std::string> stdin;  // none: a terminal
    std::string want;                  // the question, "<none>" or the error
  };
  // An absent stdin and a blank one differ: without -p text the first gives no question, the
  // second an error. The -p text keeps its blanks ("  Q  " stays as typed), while the piped part
  // is trimmed. The last row pipes 70,000 bytes and gets 64 * 1024 = 65,536 back.
  const Case cases[] = {
      {"Question", "  hi\n", "Question\n\nhi"},
      {"", " hi \n", "hi"},
      {"  Q  ", "", "  Q  "},
      {"Q", std::nullopt, "Q"},
      {"", std::nullopt, "<none>"},
      {"", "\n \t", "nothing to ask: havelo -p \"your question\""},
      {"", std::string(70000, 'x'), std::string(65536, 'x')},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.stdin.value_or(""));
    IO io;
    io.Stdin = &in;
    bool tty = !c.stdin.has_value();
    io.StdinTTY = [tty] { return tty; };
    auto q = OneShotQuestion(io, c.print);
    std::string got = !q ? q.error().Message() : *q ? **q : "<none>";
    EXPECT_EQ(got, c.want) << c.print;
  }
}

TEST_F(CliTest, LogoutTwice) {
  SignedIn();
  // Indexing env_ yields an empty string for an unset name, which is what an Env has to return.
  ASSERT_TRUE(identity::SaveLogin([this](std::string_view n) { return env_[std::string(n)]; },
                                  identity::Identity{"https://x", "o", "t", "login", false}));
  EXPECT_EQ(Havelo({"logout", "extra"}).out, "Signed out (the stored login was removed).\n");
  EXPECT_EQ(Havelo({"logout"}).out, "No stored login.\n");
}

TEST(Describe, FirstServiceOrNetworkErrorInTheChain) {
  Error service = api::MakeError(503, "busy", "later");
  EXPECT_EQ(exitFor(Errorf("outer: %w", service)), 6);
  // The wrapped service error decides the text, and the "outer: " around it is dropped.
  EXPECT_EQ(describe(Errorf("outer: %w", service)), "later (503 busy)");
  EXPECT_EQ(exitFor(hv::New("plain")), 1);
  EXPECT_EQ(exitFor(usageError("u")), 2);
  EXPECT_EQ(exitFor(api::MakeError(504, "no_reply", "no reply")), 6);
  // Details of JSON null are left out, unlike the {"at":1} printed for the 500 row above.
  EXPECT_EQ(describe(api::MakeError(api::ServiceError{400, "bad", "no", "null", {}})), "no (400 bad)");
}

}  // namespace
}  // namespace hv::cli
