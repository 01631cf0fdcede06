/*
 * Exercises organization membership, the run lock and journal naming on real files below the
 * fixture's folder. Most tests enroll a primary home with further organizations, change configs or
 * folders, and read the outcome back both through Home and from disk. The state they revolve
 * around is the primary's config.json: it lists the further organizations, and its primaryMember
 * flag decides whether the primary's own pairing sits in the top folder or in a member folder.
 * Several refused operations are also checked for having changed nothing.
 */
#include <sys/wait.h>
#include <unistd.h>

#include "base/crypto/crypto.h"
#include "base/fs/path.h"
#include "base/text/text.h"
#include "tools/havelo-machine/internal/state/state.h"
#include "tools/havelo-machine/internal/state/state_test_util.h"

namespace hv::machine::state {
namespace {

using namespace testutil;

// Nine further organizations, distinct UUIDs.
std::vector<std::string> Orgs(int n) {
  std::vector<std::string> ids;
  // Padding the last group to twelve digits keeps the UUID shape that Member demands: i = 10 ends
  // in 000000000010.
  for (int i = 1; i <= n; i++) ids.push_back(Sprintf("00000000-0000-4000-8000-%012d", i));
  return ids;
}

std::vector<std::string> Dirs(const std::vector<Home>& homes) {
  std::vector<std::string> out;
  for (const Home& h : homes) out.push_back(h.Dir());
  return out;
}

using MembersTest = StateTest;

TEST_F(MembersTest, MemberIdentity) {
  Home h = Primary();
  const std::string upper = text::ToUpper(kOrgB);
  Home m = Must(h.Member(upper));
  // The folder name keeps the letter case it was asked for, since Member joins the id as given.
  // Two spellings of one UUID can therefore name two folders.
  EXPECT_EQ(m.Dir(), fs::Join(dir_, "organizations", upper));
  EXPECT_EQ(PermOf(m.Dir()), 0700u);
  // The UUID check comes before any path is joined, so an id with "../" never gets to choose a
  // folder. The others are too short, empty, too long, wrongly separated, or hold a letter that is
  // not a hex digit.
  for (const char* bad : {"1234", "", "../0a0a0a0a-1111-4111-8111-aaaaaaaaaa",
                          "0a0a0a0a-1111-4111-8111-aaaaaaaaaaaaa", "0a0a0a0a_1111-4111-8111-aaaaaaaaaaaa",
                          "0a0a0a0g-1111-4111-8111-aaaaaaaaaaaa"}) {
    EXPECT_EQ(ErrText(h.Member(bad)), "invalid organization identity") << bad;
  }
}

// Member looks at organizations first and then at the organization's folder, each with Lstat, so a
// link is judged as a link even when it leads to a real directory. The three rounds put a link and
// then a plain file at the member's place, and last a link at the parent's.
TEST_F(MembersTest, MemberFolderMustBeARealFolder) {
  Home h = Primary();
  const std::string orgs = fs::Join(dir_, "organizations");
  const std::string target = fs::Join(root_, "elsewhere");
  ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(orgs.c_str(), 0700), 0);

  const std::string member = fs::Join(orgs, kOrgB);
  ASSERT_EQ(::symlink(target.c_str(), member.c_str()), 0);
  EXPECT_EQ(ErrText(h.Member(kOrgB)), "mkdir " + member + ": not a directory");
  ASSERT_EQ(::unlink(member.c_str()), 0);
  Put(member, "a file");
  EXPECT_EQ(ErrText(h.Member(kOrgB)), "mkdir " + member + ": not a directory");
  ASSERT_EQ(::unlink(member.c_str()), 0);
  // This rmdir succeeds only on an empty folder, so it also shows that the refused calls left
  // nothing behind in organizations.
  ASSERT_EQ(::rmdir(orgs.c_str()), 0);
  ASSERT_EQ(::symlink(target.c_str(), orgs.c_str()), 0);
  EXPECT_EQ(ErrText(h.Member(kOrgB)), "mkdir " + orgs + ": not a directory");

  // The link's target was never touched.
  EXPECT_EQ(PermOf(target), 0755u);
  EXPECT_TRUE(Names(target).empty());
}

TEST_F(MembersTest, MembersInOrder) {
  Home h = Enrolled({kOrgB, kOrgC});
  std::vector<Home> homes = Must(h.Members());
  EXPECT_EQ(Dirs(homes), (std::vector<std::string>{dir_, fs::Join(dir_, "organizations", kOrgB),
                                                   fs::Join(dir_, "organizations", kOrgC)}));
  // The primary stands for itself here, so it has no shared folder; further members point back to
  // the primary's, where the run lock is taken for all of them.
  EXPECT_EQ(homes[0].SharedDir(), "");
  EXPECT_EQ(homes[2].SharedDir(), dir_);

  // With the primary's organization in member form, that member comes first.
  Pair(Must(h.Member(kOrgA)), Paired(kOrgA), "tok-a-member");
  Config c = Must(h.LoadConfig());
  c.primaryMember = true;
  Must(h.SaveConfig(c));
  homes = Must(h.Members());
  EXPECT_EQ(Dirs(homes)[0], fs::Join(dir_, "organizations", kOrgA));
  // The same home that used its own token file before now answers with the token saved in the
  // member folder, because primaryMember is set.
  EXPECT_EQ(Must(h.LoadToken()), "tok-a-member");
}

// Each case enrolls a home, bends one fact about it, and expects Members to succeed or to fail
// with that exact text. One bad member fails the whole call; no partial list is returned.
TEST_F(MembersTest, MembersChecks) {
  struct Case {
    const char* name;
    std::function<void(MembersTest&, const Home&)> setup;
    std::string want;
  } cases[] = {
      {"nine further organizations",
       [](MembersTest& t, const Home& h) { t.Enroll(h, Orgs(9)); }, "<ok>"},
      {"ten further organizations",
       [](MembersTest& t, const Home& h) { t.Enroll(h, Orgs(10)); }, "too many organizations"},
      {"the primary's own identity in upper case",
       [](MembersTest& t, const Home& h) { t.Enroll(h, {kOrgB, text::ToUpper(kOrgA)}); },
       "duplicate organization identity"},
      {"one identity twice, in two cases",
       [](MembersTest& t, const Home& h) { t.Enroll(h, {kOrgB, text::ToUpper(kOrgB)}); },
       "duplicate organization identity"},
      {"member at another service",
       [](MembersTest& t, const Home& h) {
         t.Enroll(h, {kOrgB});
         // The organization still matches, so only the comparison of the member's url with the
         // primary's can refuse this.
         Must(Must(h.Member(kOrgB)).SaveConfig(Paired(kOrgB, "https://other.example")));
       },
       "organization binding mismatch"},
      {"member bound to another organization",
       [](MembersTest& t, const Home& h) {
         t.Enroll(h, {kOrgB});
         Must(Must(h.Member(kOrgB)).SaveConfig(Paired(kOrgC)));
       },
       "organization binding mismatch"},
      {"member listed in another letter case",
       [](MembersTest& t, const Home& h) {
         t.Enroll(h, {kOrgB});
         Config c = Must(h.LoadConfig());
         // The binding is compared exactly, unlike the duplicate check, which ignores case. The
         // upper-case folder is paired and has a token, yet its config holds the other spelling,
         // so it is refused.
         c.organizations = {text::ToUpper(kOrgB)};
         Must(h.SaveConfig(c));
         Pair(Must(h.Member(text::ToUpper(kOrgB))), Paired(kOrgB), "t");
       },
       "organization binding mismatch"},
      {"primary member at another service",
       [](MembersTest& t, const Home& h) {
         t.Enroll(h, {});
         Config c = Must(h.LoadConfig());
         // With this flag the primary's own organization is put through the same binding check as
         // a further one.
         c.primaryMember = true;
         Must(h.SaveConfig(c));
         Pair(Must(h.Member(kOrgA)), Paired(kOrgA, "https://other.example"), "t");
       },
       "organization binding mismatch"},
      {"identity that is not a UUID",
       [](MembersTest& t, const Home& h) { t.Enroll(h, {"../escape"}); },
       "invalid organization identity"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Start from nothing each time, or the members and config of one case would decide the next.
    ASSERT_TRUE(fs::RemoveAll(dir_).has_value());
    Home h = Primary();
    c.setup(*this, h);
    auto homes = h.Members();
    EXPECT_EQ(ErrText(homes), c.want);
    if (homes.has_value()) {
      // Only the first case gets here: the primary plus nine further organizations make ten homes.
      EXPECT_EQ(homes->size(), 10u);
    }
  }
}

TEST_F(MembersTest, SaveRuntimeConfigKeepsTheMembership) {
  Home h = Enrolled({kOrgB});
  // This copy is not given kOrgB, as with a caller that knows nothing of the membership. Saving it
  // must update the token time without dropping the list.
  Config rotated = Paired(kOrgA);
  rotated.tokenIssuedAt = gotime::Time::FromUnix(1700000000);
  Must(h.SaveRuntimeConfig(rotated));
  Config stored = Must(h.LoadConfig());
  EXPECT_EQ(stored.organizations, std::vector<std::string>{kOrgB});
  EXPECT_TRUE(stored.tokenIssuedAt.Equal(rotated.tokenIssuedAt));

  // A config for another organization is refused, so a late save cannot overwrite a primary that
  // has since changed hands.
  EXPECT_EQ(ErrText(h.SaveRuntimeConfig(Paired(kOrgC))), "organization binding changed");
  // A member saves what it is given.
  Home m = Must(h.Member(kOrgB));
  // A member has a shared folder set, and SaveRuntimeConfig then writes the config as it is,
  // without merging in stored fields.
  Config mc = Paired(kOrgB);
  mc.name = "renamed";
  Must(m.SaveRuntimeConfig(mc));
  EXPECT_EQ(Must(m.LoadConfig()).name, "renamed");
}

TEST_F(MembersTest, SaveMembershipConfigReplacesOnlyTheList) {
  Home h = Enrolled({kOrgB});
  Config given = Paired(kOrgA);
  // The stored config is the base and only the list is copied into it, so this name must not reach
  // the disk.
  given.name = "ignored";
  given.organizations = {kOrgB, kOrgC};
  Must(h.SaveMembershipConfig(given));
  Config stored = Must(h.LoadConfig());
  EXPECT_EQ(stored.organizations, (std::vector<std::string>{kOrgB, kOrgC}));
  EXPECT_EQ(stored.name, "bench");

  // Comparing the raw bytes shows that both refusals, one for the url and one for the
  // organization, come before any write.
  const std::string before = Get(h.Path("config.json"));
  EXPECT_EQ(ErrText(h.SaveMembershipConfig(Paired(kOrgA, "https://other.example"))),
            "organization binding changed");
  EXPECT_EQ(ErrText(h.SaveMembershipConfig(Paired(kOrgB))), "organization binding changed");
  EXPECT_EQ(Get(h.Path("config.json")), before);
}

TEST_F(MembersTest, ForgetThePrimaryOrganizationPromotesTheNext) {
  Home h = Enrolled({kOrgB, kOrgC});
  // The match ignores case. With members A, B, C the target is A, the others are B and C; B's
  // config becomes the primary's and the new list is just C.
  Must(h.ForgetOrganization(text::ToUpper(kOrgA)));
  Config c = Must(h.LoadConfig());
  EXPECT_EQ(c.orgId, kOrgB);
  // The whole config of the promoted member is taken over, its machine id included, not only the
  // organization id.
  EXPECT_EQ(c.machineId, "m-0b0b0b0b");
  EXPECT_TRUE(c.primaryMember);
  EXPECT_EQ(c.organizations, std::vector<std::string>{kOrgC});
  EXPECT_FALSE(Has(h.Path("token")));
  // Only the primary's pairing files go. The device key is shared by the remaining members and
  // must outlive the organization that was removed.
  EXPECT_TRUE(Has(h.Path("device.key")));
  EXPECT_EQ(Must(h.LoadToken()), "tok-" + kOrgB);
  EXPECT_EQ(Dirs(Must(h.Members())),
            (std::vector<std::string>{fs::Join(dir_, "organizations", kOrgB),
                                      fs::Join(dir_, "organizations", kOrgC)}));

  // Now in member form: the promoted organization goes the same way.
  Must(h.ForgetOrganization(kOrgB));
  // This time the departing organization lives in its own folder, so that folder is emptied
  // through its own Forget and the top folder only gets the new config.
  c = Must(h.LoadConfig());
  EXPECT_EQ(c.orgId, kOrgC);
  EXPECT_TRUE(c.primaryMember);
  EXPECT_TRUE(c.organizations.empty());
  EXPECT_FALSE(Has(fs::Join(dir_, "organizations", kOrgB, "token")));
  EXPECT_TRUE(Has(fs::Join(dir_, "organizations", kOrgB)));  // emptied, not deleted
  EXPECT_EQ(Must(h.LoadToken()), "tok-" + kOrgC);
}

TEST_F(MembersTest, ForgetAFurtherOrganization) {
  Home h = Enrolled({kOrgB, kOrgC});
  Must(h.ForgetOrganization(kOrgB));
  Config c = Must(h.LoadConfig());
  EXPECT_EQ(c.orgId, kOrgA);
  EXPECT_FALSE(c.primaryMember);
  // The rewritten list leaves out the primary's own id as well as the removed one: A and C remain,
  // and only C is written.
  EXPECT_EQ(c.organizations, std::vector<std::string>{kOrgC});
  EXPECT_FALSE(Has(fs::Join(dir_, "organizations", kOrgB, "config.json")));
  EXPECT_EQ(Must(h.LoadToken()), "tok-primary");

  // The id is no longer in the list, so no target is found and the call ends before anything is
  // saved.
  EXPECT_EQ(ErrText(h.ForgetOrganization(kOrgB)), "organization is not enrolled");
}

TEST_F(MembersTest, ForgetTheOnlyOrganizationErasesThePairing) {
  Home h = Enrolled({kOrgB});
  Must(h.ForgetOrganization(kOrgB));
  // With no other member left there is nobody to promote, so the whole home is forgotten, and now
  // the device key goes too.
  Must(h.ForgetOrganization(kOrgA));
  EXPECT_FALSE(Has(h.Path("device.key")));
  EXPECT_FALSE(Has(h.Path("config.json")));
  EXPECT_FALSE(Has(h.Path("token")));
  EXPECT_TRUE(IsExactly(h.Members().error(), ErrNotPaired));
}

TEST_F(MembersTest, RunLockAgainstAnotherProcess) {
  Home h = Primary();
  // One pipe reports that the child has tried for the lock, the other tells it to let go; without
  // them the two processes would race.
  int toParent[2], toChild[2];
  ASSERT_EQ(::pipe(toParent), 0);
  ASSERT_EQ(::pipe(toChild), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The lock lives in this variable until _exit, which ends the child without running the rest
    // of the test program. The kernel then closes its descriptors.
    auto lock = h.Lock();
    char c = lock.has_value() ? 'y' : 'n';
    (void)!::write(toParent[1], &c, 1);
    (void)!::read(toChild[0], &c, 1);  // hold until told
    ::_exit(lock.has_value() ? 0 : 1);
  }
  char got = 0;
  ASSERT_EQ(::read(toParent[0], &got, 1), 1);
  ASSERT_EQ(got, 'y');

  auto second = h.Lock();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Message(), "another havelo-machine is already running for " + dir_);
  // The readable message wraps the original error, so callers can still tell a held lock from
  // other failures.
  EXPECT_TRUE(Is(second.error(), fs::ErrLocked));
  // The file still names the child: the failed attempt did not write its own pid.
  EXPECT_EQ(Get(h.Path("agent.lock")), std::to_string(child) + "\n");

  (void)!::write(toChild[1], "x", 1);
  int status = 0;
  // Waiting for the child's end guarantees that its lock is gone before the parent tries again
  // below.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]}) ::close(fd);

  fs::FileLock lock = Must(h.Lock());
  EXPECT_EQ(Get(h.Path("agent.lock")), std::to_string(::getpid()) + "\n");
  EXPECT_EQ(PermOf(h.Path("agent.lock")), 0600u);
  lock.Unlock();
  EXPECT_TRUE(Has(h.Path("agent.lock")));  // stays after release
  Must(h.Lock());
}

TEST(ScopedJournalPathTest, HashOfTheCompactTriple) {
  // Written out by hand: trailing slashes gone, <, > and & and U+2028
  // escaped, no white space.
  const std::string json =
      R"(["https://svc.example/a\u003cb\u003e\u0026c","0A0A0A0A-1111-4111-8111-AAAAAAAAAAAA","m\"1\u2028"])";
  // The hash covers a JSON array in the order url, organization, machine. Building the text by
  // hand pins the escaping too, since any change to it would give existing pairings a new journal
  // name.
  const std::string want = "/s/journal.jsonl." + crypto::HexEncode(crypto::Sha256(json));
  EXPECT_EQ(ScopedJournalPath("/s/journal.jsonl", "https://svc.example/a<b>&c///",
                              "0A0A0A0A-1111-4111-8111-AAAAAAAAAAAA", "m\"1\u2028"),
            want);

  const std::string base = "/s/journal.jsonl";
  EXPECT_EQ(ScopedJournalPath(base, "https://x/", kOrgA, "m"),
            ScopedJournalPath(base, "https://x", kOrgA, "m"));
  // Slashes at the end of the url are dropped, but the organization id is hashed as spelled.
  EXPECT_NE(ScopedJournalPath(base, "https://x", kOrgA, "m"),
            ScopedJournalPath(base, "https://x", text::ToUpper(kOrgA), "m"));
}

TEST_F(MembersTest, LegacyJournalMovesAsideOnSave) {
  Home h = Primary();
  // Never paired: the journal is kept as unbound.
  Put(h.Path("journal.jsonl"), "old-lines\n");
  Must(h.SaveConfig(Paired(kOrgA)));
  std::set<std::string> names = Names(dir_);
  // Saving moves the journal under a new name rather than copying it, so just that file and the
  // config remain. The set is sorted, which puts config.json first.
  ASSERT_EQ(names.size(), 2u);
  ASSERT_EQ(*names.begin(), "config.json");
  const std::string unbound = *names.rbegin();
  EXPECT_TRUE(unbound.starts_with("journal.jsonl.unbound-")) << unbound;
  EXPECT_EQ(Get(fs::Join(dir_, unbound)), "old-lines\n");

  // Paired: the journal goes under the scoped name of that pairing.
  Put(h.Path("journal.jsonl"), "bound-lines\n");
  Must(h.SaveConfig(Paired(kOrgA)));
  const std::string prefix =
      fs::Base(ScopedJournalPath(h.Path("journal.jsonl"), kURL, kOrgA, "m-0a0a0a0a")) + ".legacy-";
  int legacy = 0;
  for (const std::string& n : Names(dir_)) {
    // The unbound journal from the first half is still in the folder and is passed over here.
    if (!n.starts_with(prefix)) continue;
    legacy++;
    EXPECT_GT(n.size(), prefix.size());
    // After the prefix come only the random digits that keep two kept journals from sharing a
    // name.
    EXPECT_EQ(n.find_first_not_of("0123456789", prefix.size()), std::string::npos) << n;
    EXPECT_EQ(Get(fs::Join(dir_, n)), "bound-lines\n");
  }
  EXPECT_EQ(legacy, 1);
  EXPECT_FALSE(Has(h.Path("journal.jsonl")));

  // A configuration that does not decode stops the save before anything moves.
  Put(h.Path("journal.jsonl"), "x");
  // An unreadable config is not the same as an unpaired home: the pairing the journal belongs to
  // is unknown, so it may not be filed as unbound.
  Put(h.Path("config.json"), "{");
  const auto before = Snapshot(dir_);
  EXPECT_TRUE(ErrText(h.SaveConfig(Paired(kOrgA))).starts_with("config.json: "));
  EXPECT_EQ(Snapshot(dir_), before);
}

}  // namespace
}  // namespace hv::machine::state
