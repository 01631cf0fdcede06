/*
 * Runs whole login commands against a fake service and checks the exit status, the printed text
 * and the credentials file under the test's own directory. One test follows a key file through to
 * the stored login, one walks a table of failures, and one goes through the device code. Later
 * whoami calls check that the stored login is really used.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tools/havelo-cli/internal/cli/test_util.h"

namespace hv::cli {
namespace {

TEST_F(CliTest, LoginWithAKeyFile) {
  // The space and the newline around the key are there to be trimmed: the stored token below is
  // exactly "test-key".
  std::string key = WriteFile("key", " test-key\n");
  // Plain words on both sides of the option show that login accepts options between words and
  // ignores the words.
  auto r = Havelo({"login", "extra", "--api-key-file", key, "words"});
  std::string stored = fs::Join(dir_, "config", "credentials.json");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Signed in to org org_test on " + api_.URL() + ". Stored in " + stored +
                       " (readable only by you).\n");
  EXPECT_EQ(*fs::ReadFile(stored),
            R"({"baseUrl":")" + api_.URL() + R"(","orgId":"org_test","token":"test-key"})");
  // The stored login now serves whoami.
  EXPECT_EQ(Havelo({"whoami"}).out,
            "Test User <test@example.com>, org org_test on " + api_.URL() + " (via your havelo login)\n");
}

TEST_F(CliTest, LoginFailures) {
  std::string key = WriteFile("key", "test-key");
  // A lone newline trims to nothing, so this file counts as empty although it holds one byte.
  std::string empty = WriteFile("empty", "\n");
  std::string twoOrgs = R"({"user":{"id":"u"},"orgs":[{"id":"a"},{"id":"b"}]})";
  std::string folder = fs::Join(dir_, "folder");
  ASSERT_TRUE(fs::MkdirPrivate(folder));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> meBody;
    int code;
    std::string err;
  };
  // Usage errors end with 2 and the other failures with 1. The "no org" body lists an organization
  // without an id, and login treats that as reaching none.
  const Case cases[] = {
      {"empty key file", {"login", "--api-key-file", empty}, {}, 2, "havelo: " + empty + " is empty\n"},
      {"missing key file",
       {"login", "--api-key-file", key + "x"},
       {},
       1,
       "havelo: open " + key + "x: no such file or directory\n"},
      {"a folder",
       {"login", "--api-key-file", folder},
       {},
       1,
       "havelo: read " + folder + ": is a directory\n"},
      {"an endless device",
       {"login", "--api-key-file", "/dev/zero"},
       {},
       1,
       "havelo: the key file /dev/zero is larger than 64 KiB\n"},
      // --org reaches login as HAVELO_ORG_ID.
      {"--org seen by login",
       {"--org", "org_other", "login", "--api-key-file", key},
       {},
       1,
       "havelo: this credential does not reach org org_other\n"},
      {"two orgs",
       {"login", "--api-key-file", key},
       twoOrgs,
       2,
       "havelo: this credential reaches 2 organizations; set HAVELO_ORG_ID or pass --org\n"},
      {"no org",
       {"login", "--api-key-file", key},
       R"({"orgs":[{"name":"x"}]})",
       1,
       "havelo: this credential reaches no organization\n"},
      {"no device sign-in",
       {"login"},
       {},
       1,
       "havelo: this server has no device sign-in; use havelo login --api-key-file FILE\n"},
  };
  for (const auto& c : cases) {
    // Cases without a body get the fake's own answer, whose organization is org_test; that is why
    // org_other is refused.
    if (c.meBody) api_.Script("Me", testing::ScriptedAnswer{.status = 200, .body = *c.meBody});
    auto r = Havelo(c.args);
    EXPECT_EQ(r.code, c.code) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    // No failure may leave a credentials file behind, which also keeps one case from signing in
    // the next.
    EXPECT_FALSE(fs::Exists(fs::Join(dir_, "config", "credentials.json"))) << c.name;
  }
  // With two orgs the wanted one is chosen; a link the person names is
  // followed.
  std::string link = fs::Join(dir_, "link");
  // The link points at the good key file, so this login can only succeed if the link is followed.
  ASSERT_EQ(::symlink(key.c_str(), link.c_str()), 0);
  api_.Script("Me", testing::ScriptedAnswer{.status = 200, .body = twoOrgs});
  // The same two-organization answer that failed in the table now works, because "b" matches one
  // of the ids.
  env_["HAVELO_ORG_ID"] = "b";
  auto r = Havelo({"login", "--api-key-file", link});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("Signed in to org b on"), std::string::npos);
}

TEST_F(CliTest, LoginWithTheDeviceCode) {
  api_.SetDeviceFlow(testing::FakeDeviceFlow{600, 5, {"pending", "slow_down"}, 0, false});
  auto r = Havelo({"login"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err,
            "To sign in, open https://havelo.test/device?code=ABCD-EFGH and confirm the code ABCD-EFGH (it "
            "expires in "
            "10 minutes). Waiting...\n");
  // Three polls: one answered pending, one answered slow_down, and the one that brings the key.
  EXPECT_EQ(api_.Requests("PairPoll").size(), 3u);
  EXPECT_EQ(Havelo({"--json", "whoami"}).code, 0);

  // A failed sign-in leaves the earlier login in place.
  api_.SetDeviceFlow(testing::FakeDeviceFlow{600, 5, {"denied"}, -1, false});
  auto denied = Havelo({"login"});
  // A denial carries no usage, service or network status of its own, so it ends with the general
  // 1.
  EXPECT_EQ(denied.code, 1);
  EXPECT_NE(denied.err.find("havelo: the sign-in was denied in the browser\n"), std::string::npos);
  EXPECT_EQ(Havelo({"whoami"}).code, 0);
}

}  // namespace
}  // namespace hv::cli
