/*
 * Runs havelo run and havelo env through the whole command line against a fake vault, with real
 * child processes for run. The tests check output and exit status, and also which reveal requests
 * reached the vault, since a refused or hidden command must not fetch values. The fixture signs in
 * and fills the vault before each test, and a test then changes the environment or the terminal
 * state as it goes.
 */
#include <gtest/gtest.h>

#include <csignal>

#include "base/rt/signals.h"
#include "tools/havelo-cli/internal/cli/test_util.h"

namespace hv::cli {
namespace {

// A run registers the signals it forwards; they must be blocked as in main.
const bool kBlocked = [] {
  // Runs while the program's globals are set up, before any test starts; threads created later
  // inherit the blocked signals.
  rt::IgnoreSIGPIPE();
  return rt::BlockSignals({SIGINT, SIGTERM, SIGHUP}).has_value();
}();

// The values are chosen by length and content: "123" falls below the masking limit of 4, "abcd"
// just meets it, and it's holds the single quote that both shell formats must escape. The set
// deploy overlaps with api-token used on its own.
class RunEnvTest : public CliTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kBlocked);
    CliTest::SetUp();
    SignedIn();
    env_["HAVELO_ORG_ID"] = "org_test";
    api_.AddVaultSecret({.name = "api-token", .value = "tok-12345"});
    api_.AddVaultSecret({.name = "pin", .value = "123"});
    api_.AddVaultSecret({.name = "four", .value = "abcd"});
    api_.AddVaultSecret({.name = "quote", .value = "it's"});
    api_.AddSecretSet("deploy", {"api-token", "quote"});
  }
};

TEST_F(RunEnvTest, RunPassesSecretsAndStatus) {
  // Only the 3-byte value is too short to mask; the 4-byte one is masked.
  auto r = Havelo({"run", "--mask", "-s", "api-token", "--secrets=P=pin,F=four", "--", "--", "sh", "-c",
                   "echo \"$API_TOKEN $P $F\"; echo err >&2; exit 5"});
  // The child's own status comes through unchanged.
  EXPECT_EQ(r.code, 5);
  EXPECT_EQ(r.out, "******** 123 ********\n");
  // The warning comes before the child's "err" because run prints and flushes it before starting
  // the command.
  EXPECT_EQ(r.err, "havelo: warning: P is shorter than 4 characters and is not masked in output\nerr\n");
  auto reveals = api_.Reveals();
  ASSERT_EQ(reveals.size(), 1u);
  // One request covers all three secrets, in name order and not in the order given on the command
  // line.
  EXPECT_EQ(reveals[0].names, (std::vector<std::string>{"api-token", "four", "pin"}));
  EXPECT_EQ(reveals[0].purpose, "run");
  // The digest covers the command alone, without either of the two "--".
  EXPECT_EQ(reveals[0].commandDigest,
            secrets::Digest({"sh", "-c", "echo \"$API_TOKEN $P $F\"; echo err >&2; exit 5"}));

  // Options stop at the command: its own flags are its own.
  auto plain = Havelo({"run", "--secret-set", "deploy", "sh", "-c", "echo \"$API_TOKEN|$QUOTE\"", "--mask"});
  // Here --mask stands after sh, so it goes to the child and the output stays unmasked.
  EXPECT_EQ(plain.code, 0) << plain.err;
  EXPECT_EQ(plain.out, "tok-12345|it's\n");
}

TEST_F(RunEnvTest, RunFailures) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  // Most of these stop at parsing or validation with status 2. The unknown program gets as far as
  // starting and gives 127, and the unknown set is a plain failure with 1.
  const Case cases[] = {
      {{"run"}, 2, "havelo: havelo run [--secrets A,ENV=B] [--secret-set S] [--mask] -- CMD [ARGS...]\n"},
      {{"run", "--", "--"},
       2,
       "havelo: havelo run [--secrets A,ENV=B] [--secret-set S] [--mask] -- CMD [ARGS...]\n"},
      {{"run", "--nope", "x"}, 2, "havelo: flag provided but not defined: -nope\n"},
      {{"run", "no-such-program-h47"}, 127, "havelo: no-such-program-h47: command not found\n"},
      {{"run", "--secrets", "PATH=pin", "true"},
       2,
       "havelo: refusing to set PATH from a secret: it changes how the command itself runs\n"},
      {{"run", "--secrets", "QUOTE=pin", "--secret-set", "deploy", "true"},
       2,
       "havelo: QUOTE would be set from both \"pin\" and \"quote\"; map one with ENV=NAME\n"},
      {{"run", "--secret-set", "nope", "true"}, 1, "havelo: no secret set named \"nope\" (sets: deploy)\n"},
      {{"run", "-s", "a,,B=", "true"}, 2, "havelo: --secrets: \"B=\" names no secret\n"},
  };
  for (const auto& c : cases) {
    auto r = Havelo(c.args, "");
    EXPECT_EQ(r.code, c.code) << c.args.back();
    EXPECT_EQ(r.err, c.err);
  }
  // None of the failures above fetched a value, even those that named existing secrets.
  EXPECT_TRUE(api_.Reveals().empty());
  // A set member mapped to the same variable as --secrets A=X is both.
  auto both =
      Havelo({"run", "--secrets", "A=api-token", "--secret-set", "deploy", "sh", "-c", "echo $A $API_TOKEN"});
  EXPECT_EQ(both.out, "tok-12345 tok-12345\n");

  api_.SetVaultEnv(false);
  // The feature off, found by the set expansion or by the reveal.
  for (const auto& args : {std::vector<std::string>{"run", "--secret-set", "deploy", "true"},
                           std::vector<std::string>{"run", "--secrets", "api-token", "true"}}) {
    auto off = Havelo(args);
    // Both paths carry the service's 404, which exitFor turns into 4.
    EXPECT_EQ(off.code, 4);
    EXPECT_NE(off.err.find("(404 vault_env_off)"), std::string::npos) << off.err;
  }
  env_.erase("HAVELO_API_KEY");
  // Without the key run ends with 3 although the command names no secret, because signing in is
  // checked first.
  EXPECT_EQ(Havelo({"run", "true"}).code, 3);
}

TEST_F(RunEnvTest, Env) {
  auto hidden = Havelo({"env", "--secrets", "api-token", "--secret-set", "deploy"});
  EXPECT_EQ(hidden.code, 0);
  // api-token is named directly and is also in deploy, yet it gives one line; listed references
  // come before set members.
  EXPECT_EQ(hidden.out, "export API_TOKEN='********'\nexport QUOTE='********'\n");
  EXPECT_EQ(hidden.err,
            "havelo: values hidden; --reveal prints them on a terminal (prefer havelo run, which never puts "
            "them in "
            "your shell)\n");
  auto piped = Havelo({"env", "--reveal", "--secret-set", "deploy"});
  EXPECT_EQ(piped.code, 2);
  EXPECT_EQ(
      piped.err,
      "havelo: refusing to print secret values into a pipe, a file or $(...) (stdout is not a terminal); use "
      "havelo run -- CMD\n");
  EXPECT_TRUE(api_.Reveals().empty());
  // One expansion for the hidden call and one for the refused call.
  EXPECT_EQ(api_.Requests("VaultEnv").size(), 2u);  // the set was expanded first

  // From here on stdout counts as a terminal, so --reveal is allowed.
  stdoutTTY_ = true;
  EXPECT_EQ(Havelo({"env", "--reveal", "--secrets", "quote"}).out, "export QUOTE='it'\\''s'\n");
  EXPECT_EQ(Havelo({"env", "extra", "--reveal", "--format", "powershell", "--secrets", "quote"}).out,
            "$env:QUOTE = 'it''s'\n");
  ASSERT_EQ(api_.Reveals().size(), 2u);
  EXPECT_EQ(api_.Reveals()[0].purpose, "env");
  // env has no command to run and passes an empty one, so the request carries no digest.
  EXPECT_EQ(api_.Reveals()[0].commandDigest, std::nullopt);

  EXPECT_EQ(Havelo({"env", "--format", "fish", "--secrets", "quote"}).err,
            "havelo: --format sh | powershell\n");
  // Without any reference env prints its usage, where run would go on and start its command.
  EXPECT_EQ(Havelo({"env"}).err, "havelo: havelo env --secrets A,B | --secret-set S [--reveal]\n");
}

}  // namespace
}  // namespace hv::cli
