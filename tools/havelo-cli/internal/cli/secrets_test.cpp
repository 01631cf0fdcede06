/*
 * Runs the `secrets` subcommands through Main against the client-API double and compares exit
 * codes, output, and what the double recorded. The fixture fills the vault anew for each test,
 * with entries that differ in scope, readability and quoting needs. Within a test, successive
 * Havelo calls share that vault, so later calls see what earlier ones stored. Tests switch stdin
 * and stdout between terminal and pipe through fixture members, which are read when a run starts.
 * A last table checks the quoting helpers directly.
 */
#include <gtest/gtest.h>

#include "tools/havelo-cli/internal/cli/commands.h"
#include "tools/havelo-cli/internal/cli/test_util.h"

namespace hv::cli {
namespace {

class SecretsTest : public CliTest {
 protected:
  void SetUp() override {
    // The base set-up assigns env_ as a whole, so it must run before SignedIn and the org ID; the
    // other way round both entries would be lost.
    CliTest::SetUp();
    SignedIn();
    env_["HAVELO_ORG_ID"] = "org_test";
    api_.AddVaultSecret(
        {.name = "api-token", .kind = "api_key", .description = "deploys", .value = "tok-123"});
    // The blank in the name forces quoting in printed hints, and the quote in the value is there
    // to be stored as it is.
    api_.AddVaultSecret({.name = "db pass", .value = "it's"});
    api_.AddVaultSecret({.name = "hidden", .value = "h", .readable = false});
    api_.AddVaultSecret({.name = "team-only", .scopeType = "team", .value = "t"});
    // Holds one unreadable member, so the view shows just api-token and marks the set incomplete.
    api_.AddSecretSet("deploy", {"api-token", "hidden"});
    api_.AddSecretSet("all", {"api-token", "db pass"});
  }
};

TEST_F(SecretsTest, ListAndSets) {
  auto list = Havelo({"secrets", "list"});
  EXPECT_EQ(list.code, 0) << list.err;
  EXPECT_EQ(list.out,
            "Secrets Test User may use (names only):\n"
            "  api-token                        api_key  deploys\n"
            "  db pass                          generic\n"
            "  team-only                        generic\n"
            "External (gcp, read with this machine's credentials): gcp:\n");
  auto json = Havelo({"--json", "secrets", "ls"});
  EXPECT_EQ(
      json.out,
      R"({"principal":{"type":"user","id":"usr_test","label":"Test User"},"secrets":["api-token","db pass",)"
      R"("team-only"],"sets":{"all":{"names":["api-token","db pass"],"complete":true},"deploy":{"names":)"
      R"(["api-token"],"complete":false}},"providers":[{"kind":"gcp","prefixes":["gcp:"]}]})"
      "\n");
  // Sets are expected by name, "all" before "deploy", although the fixture adds them in the
  // opposite order. The singular `secret` is accepted as well.
  EXPECT_EQ(Havelo({"secret", "sets"}).out,
            "all: api-token, db pass\ndeploy: api-token  (not every member is readable here)\n");

  api_.SetVaultEnv(false);
  // The double now answers 404, which vaultEnvErr rewrites into the explanation below; exit code 4
  // goes with that status.
  auto off = Havelo({"secrets", "list"});
  EXPECT_EQ(off.code, 4);
  EXPECT_EQ(off.err,
            "havelo: vault in the environment is not on for this organization, or this identity cannot reach "
            "it (an "
            "admin turns on vaultEnv.enabled) (404 vault_env_off)\n");
}

TEST_F(SecretsTest, Get) {
  auto hidden = Havelo({"secrets", "get", "db pass"});
  EXPECT_EQ(hidden.code, 0);
  EXPECT_EQ(
      hidden.out,
      "db pass: ******** (readable here; value hidden. havelo run --secrets 'db pass' -- CMD injects it; "
      "--reveal on a terminal prints it)\n");
  auto denied = Havelo({"secrets", "get", "hidden"});
  EXPECT_EQ(denied.code, 3);
  EXPECT_EQ(denied.err,
            "havelo: \"hidden\" is not readable by this identity (or does not exist) (403 "
            "vault_env_not_allowed)\n");

  // Into a pipe: refused before any reveal.
  for (const auto& args : {std::vector<std::string>{"secrets", "get", "api-token", "--reveal"},
                           std::vector<std::string>{"secrets", "get", "--reveal", "api-token"}}) {
    auto piped = Havelo(args);
    EXPECT_EQ(piped.code, 2);
    EXPECT_EQ(piped.err,
              "havelo: refusing to print a secret value into a pipe or a file (stdout is not a terminal); "
              "use havelo "
              "run --secrets api-token -- CMD\n");
  }
  // Both option orders above were refused before any value was requested.
  EXPECT_TRUE(api_.Reveals().empty());

  // MakeIO copies this flag into the probe, so it affects runs started from here on.
  stdoutTTY_ = true;
  // "--" ends the options, and the name after it still counts as the one positional argument.
  auto shown = Havelo({"secrets", "get", "--reveal", "--", "api-token"});
  EXPECT_EQ(shown.code, 0) << shown.err;
  EXPECT_EQ(shown.out, "tok-123\n");
  ASSERT_EQ(api_.Reveals().size(), 1u);
  EXPECT_EQ(api_.Reveals()[0].purpose, "get");
  // Get passes an empty string as the last reveal argument, and the double records it as absent.
  EXPECT_EQ(api_.Reveals()[0].commandDigest, std::nullopt);
  // Checks stdout alone: a failed reveal must not leave anything there.
  EXPECT_EQ(Havelo({"secrets", "get", "nobody", "--reveal"}).out, "");

  EXPECT_EQ(Havelo({"secrets", "get"}).err, "havelo: havelo secrets get NAME [--reveal]\n");
}

TEST_F(SecretsTest, SetStoresOrRotates) {
  struct Case {
    std::vector<std::string> args;
    std::string stdin;
    std::string out;
    std::string value;  // what the vault then holds under the name
  };
  // The order of the rows matters: the second rotates the entry that the first created. The third
  // shares its name with a team-scoped entry and must still create a new one.
  const Case cases[] = {
      {{"secrets", "set", "new-one", "--kind", "password", "--description", "d"},
       "v1\r\n",
       "Stored new-one in the org vault. A vault manager decides which machines may read it (Settings > "
       "Vault).\n",
       "v1"},
      {{"secrets", "put", "new-one"}, "v2\n\n", "Rotated new-one.\n", "v2\n"},
      {{"secrets", "set", "team-only"},
       "org",
       "Stored team-only in the org vault. A vault manager decides which "
       "machines may read it (Settings > Vault).\n",
       "org"},
  };
  for (const auto& c : cases) {
    auto r = Havelo(c.args, c.stdin);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    // A marker that no row expects, so a missing org entry fails the comparison instead of passing
    // for an empty value.
    std::string held = "?";
    for (const auto& s : api_.VaultSecrets()) {
      // args[2] is the name in each row. The scope check keeps the team entry "t" from being
      // compared with the org value.
      if (s.name == c.args[2] && s.scopeType == "org") held = s.value;
    }
    EXPECT_EQ(held, c.value) << c.args[2];
  }
  auto created = api_.Requests("VaultCreate");
  // Three commands but two creations, because the second row went through rotation.
  ASSERT_EQ(created.size(), 2u);
  EXPECT_EQ(
      created[0].body,
      R"({"description":"d","kind":"password","name":"new-one","scopeId":"org_test","scopeType":"org","value":"v1"})");
  // A description that was not given is left out of the request body, not sent as an empty string.
  EXPECT_EQ(created[1].body.find("description"), std::string::npos);
}

TEST_F(SecretsTest, SetAndRemoveRefusals) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> stdin;  // nullopt: a terminal
    int code;
    std::string err;
  };
  // Expected messages leave out the "havelo: " prefix and the final newline. In the rows with
  // nullopt no hidden prompt is installed and stdin is an empty stream, so `set` fails for want of
  // a prompt and `rm` reads an empty confirmation.
  const Case cases[] = {
      {{"secrets"}, "", 2, "havelo secrets list | sets | get NAME [--reveal] | set NAME | rm NAME"},
      {{"secrets", "drop"}, "", 2, "unknown secrets command \"drop\""},
      {{"secrets", "set", "x", "--kind", "pin"}, "v", 2, "--kind must be password, api_key, file or generic"},
      {{"secrets", "set", "x"}, "\n", 2, "empty value on stdin; nothing was stored"},
      {{"secrets", "set", "x"}, std::nullopt, 1, "no terminal to read the value from; pipe it on stdin"},
      {{"secrets", "set"},
       "v",
       2,
       "havelo secrets set NAME [--kind password|api_key|file|generic] [--description TEXT]  (the value "
       "comes from "
       "stdin or a hidden prompt, never an argument)"},
      {{"secrets", "rm", "api-token"},
       "api-token\n",
       2,
       "deleting \"api-token\" needs --yes when stdin is not a terminal"},
      {{"secrets", "rm", "api-token"}, std::nullopt, 2, "not confirmed; nothing was deleted"},
      {{"secrets", "rm", "hidden-nope", "--yes"},
       "",
       4,
       "no org secret named \"hidden-nope\" that this identity can manage (404 not_found)"},
      {{"secrets", "rm", "team-only", "--yes"},
       "",
       4,
       "no org secret named \"team-only\" that this identity can manage (404 not_found)"},
  };
  for (const auto& c : cases) {
    auto r = Havelo(c.args, c.stdin);
    EXPECT_EQ(r.code, c.code) << c.args.back();
    // Starts at the first "havelo: " because the unconfirmed removal also writes its question to
    // stderr ahead of the error.
    EXPECT_EQ(r.err.substr(r.err.find("havelo: ")), "havelo: " + c.err + "\n");
  }
  // No refusal above got as far as a delete request, including those that passed --yes.
  EXPECT_TRUE(api_.Requests("VaultDelete").empty());
  // Without a credential only the bare word is answered before sign-in.
  env_.erase("HAVELO_API_KEY");
  EXPECT_EQ(Havelo({"secrets"}).code, 2);
  // With the key gone, `list` stops at requireAuth with code 3, while the bare word above still
  // gets its usage code 2.
  EXPECT_EQ(Havelo({"secrets", "list"}).code, 3);
}

TEST_F(SecretsTest, HiddenEntriesAndConfirmedRemoval) {
  std::vector<std::string> typed = {"s3", "s4"};
  // Holds typed by reference, so refilling the vector below feeds the same prompt. A `set` run
  // takes two entries, and front() on an empty vector is undefined.
  readSecret_ = [&typed](std::string_view) -> Result<std::string> {
    std::string next = typed.front();
    typed.erase(typed.begin());
    return next;
  };
  auto differ = Havelo({"secrets", "set", "x"}, std::nullopt);
  EXPECT_EQ(differ.code, 2);
  EXPECT_EQ(differ.err, "havelo: the two entries differ; nothing was stored\n");
  typed = {"same", "same"};
  EXPECT_EQ(Havelo({"secrets", "set", "x"}, std::nullopt).code, 0);

  // The confirmation must match exactly, case included.
  stdinTTY_ = true;
  // With stdinTTY_ set, the given text counts as typed at a terminal; without it this run would be
  // refused for lacking --yes.
  auto wrongCase = Havelo({"secrets", "rm", "api-token"}, "API-TOKEN\n");
  EXPECT_EQ(wrongCase.code, 2);
  EXPECT_EQ(wrongCase.err,
            "Delete \"api-token\" from the org vault? Everything that uses it stops working. Type the name "
            "to confirm: "
            "havelo: not confirmed; nothing was deleted\n");
  auto removed = Havelo({"secrets", "rm", "api-token"}, "  api-token \n");
  EXPECT_EQ(removed.code, 0) << removed.err;
  EXPECT_EQ(removed.out, "Deleted api-token.\n");
  // One request in total: the run with the wrong case sent none.
  EXPECT_EQ(api_.Requests("VaultDelete").size(), 1u);
}

TEST(QuoteAndExport, Table) {
  EXPECT_EQ(quoteIfNeeded("plain-name.1"), "plain-name.1");
  // A single quote cannot stand inside single quotes, so the quoted part is closed, an escaped
  // quote added, and a new part opened.
  EXPECT_EQ(quoteIfNeeded("it's"), "'it'\\''s'");
  EXPECT_EQ(quoteIfNeeded("a$b"), "'a$b'");
  EXPECT_EQ(quoteIfNeeded("tab\there"), "'tab\there'");
  EXPECT_EQ(exportLine("sh", "PW", "it's"), "export PW='it'\\''s'");
  // PowerShell writes a quote inside single quotes by doubling it, unlike the shell form above.
  EXPECT_EQ(exportLine("powershell", "PW", "it's"), "$env:PW = 'it''s'");
}

}  // namespace
}  // namespace hv::cli
