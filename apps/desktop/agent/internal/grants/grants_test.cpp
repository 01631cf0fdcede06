/*
 * Runs GrantFile against real files in a temporary folder, with a fake clock and mostly a fixed
 * key. The key lets the tests build envelopes of their own with Signed and put them where the
 * store reads, to tell a bad form from a bad code and from a list that is authentic but unusable.
 * Results are read in two ways: through List, which hides expired grants, and from the file
 * itself, where those still show. Fixture collects the tamper reports of a watched store.
 */
#include "apps/desktop/agent/internal/grants/grants.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto/crypto.h"
#include "base/fs/fs.h"
#include "base/json/record.h"
#include "base/rt/clock.h"
#include "testing/support/temp_dir.h"

namespace hv::agentd::grants {
namespace {

using broker::Grant;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

const std::string kKey(32, 'k');

gotime::Time At(const rt::FakeClock& clock, std::chrono::nanoseconds from) {
  return gotime::Time::FromTimePoint(clock.Now()).Add(from);
}

Grant MakeGrant(std::string principal, std::string op, gotime::Time created, gotime::Time expires) {
  Grant g;
  g.principal = std::move(principal);
  g.principalLabel = "Ann";
  g.op = std::move(op);
  g.createdAt = created;
  g.expiresAt = expires;
  return g;
}

// The strings keep the list's order, so comparing them checks order as well as membership.
std::vector<std::string> Keys(const std::vector<Grant>& grants) {
  std::vector<std::string> out;
  for (const Grant& g : grants) out.push_back(g.principal + " " + g.op);
  return out;
}

// A grants file signed with kKey around `grantsJSON` exactly as given.
std::string Signed(std::string_view grantsJSON) {
  // The label is spelled out here, so a change of the one in the store makes these tests fail.
  const std::string mac =
      crypto::HexEncode(crypto::HmacSha256(kKey, "havelo-grants\n" + std::string(grantsJSON)));
  return "{\"v\":2,\"grants\":" + std::string(grantsJSON) + ",\"mac\":\"" + mac + "\"}";
}

// `dir` must stay ahead of `path`, whose initializer uses it. Stores are locals of the test body
// and go before `reports`, which their callbacks write to.
struct Fixture : ::testing::Test {
  testsupport::TempDir dir{"grants"};
  std::string path = dir.Join("grants.json");
  rt::FakeClock clock;
  std::vector<std::string> reports;

  void Watch(GrantFile& store) {
    store.SetOnTamper([this](std::string_view reason) { reports.emplace_back(reason); });
  }
};

using GrantFileTest = Fixture;

TEST_F(GrantFileTest, WrittenFileIsCompactEnvelopeOverTheListBytes) {
  GrantFile store(path, clock, kKey);
  ASSERT_TRUE(store.Add(MakeGrant("user:u1", "service.control", At(clock, {}), At(clock, hours(2)))));

  const std::string content = *fs::ReadFile(path);
  // The times are the fake clock's start and two hours after it; Signed adds the envelope around
  // this list.
  const std::string list = R"([{"principal":"user:u1","principalLabel":"Ann","op":"service.control",)"
                           R"("createdAt":"2024-01-01T00:00:00Z","expiresAt":"2024-01-01T02:00:00Z"}])";
  EXPECT_EQ(content, Signed(list));
  EXPECT_EQ(fs::Stat(path)->Perm(), 0600u);

  // The code covers the bytes as written, not a re-encoding: the same list
  // spaced and escaped otherwise still reads.
  const std::string spaced =
      "[ {\"principal\" : \"user:u\\u0032\", \"principalLabel\":\"Ann\", \"op\":\"file.restore\",\n"
      "   \"createdAt\":\"2024-01-01T00:00:00Z\", \"expiresAt\":\"2024-01-01T02:00:00Z\"} ]";
  // The escaped character is the digit 2, so the principal decodes to user:u2. A store that
  // encoded the list anew before checking would cover other bytes and refuse this file.
  ASSERT_TRUE(fs::WriteFileAtomic(path, Signed(spaced), 0600));
  EXPECT_EQ(Keys(store.List()), std::vector<std::string>{"user:u2 file.restore"});
}

TEST_F(GrantFileTest, AnotherProcessFileIsIgnoredAndReportedOnce) {
  GrantFile first(path, clock);
  ASSERT_TRUE(first.Add(MakeGrant("user:u1", "service.control", {}, At(clock, hours(1)))));
  ASSERT_TRUE(first.Add(MakeGrant("user:u2", "file.restore", {}, At(clock, hours(1)))));
  EXPECT_EQ(Keys(first.List()),
            (std::vector<std::string>{"user:u1 service.control", "user:u2 file.restore"}));

  GrantFile restarted(path, clock);  // a new key, as after a restart
  Watch(restarted);
  EXPECT_TRUE(restarted.List().empty());
  EXPECT_TRUE(restarted.List().empty());
  EXPECT_EQ(reports, std::vector<std::string>{std::string(kGrantsIntegrityMessage)});

  // Revoking nothing still rewrites the file, which replaces the ignored
  // one: the earlier store now refuses it in turn.
  EXPECT_EQ(*restarted.Revoke("user:nobody", ""), 0u);
  EXPECT_TRUE(restarted.List().empty());
  // No second report: the file now holds an empty list under this store's own code.
  EXPECT_EQ(reports.size(), 1u);
  EXPECT_TRUE(first.List().empty());
}

TEST_F(GrantFileTest, MalformedFilesReportTheFormOncePerContent) {
  GrantFile store(path, clock, kKey);
  Watch(store);
  const std::string form(kGrantsFormMessage);
  const std::string integrity(kGrantsIntegrityMessage);
  struct Case {
    const char* name;
    std::string content;
    std::string report;  // empty: none
  };
  // A null list is present as raw bytes, so it passes the form check and fails on the code. The
  // two signed cases pass the code check: one then fails to decode, the other is simply empty, and
  // neither is reported.
  const std::vector<Case> cases = {
      {"version 1", R"({"v":1,"grants":[],"mac":"00"})", form},
      {"not JSON", "grants", form},
      {"no grants member", R"({"v":2,"mac":"00"})", form},
      {"version as text", R"({"v":"2","grants":[],"mac":"00"})", form},
      {"wrong code", R"({"v":2,"grants":[],"mac":"00"})", integrity},
      {"grants null", R"({"v":2,"grants":null,"mac":"00"})", integrity},
      {"signed list that does not decode", Signed(R"([{"principal":7}])"), ""},
      {"signed empty list", Signed("[]"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reports.clear();
    ASSERT_TRUE(fs::WriteFileAtomic(path, c.content, 0600));
    EXPECT_TRUE(store.List().empty());
    EXPECT_TRUE(store.List().empty());
    EXPECT_EQ(reports, c.report.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.report});
  }

  // The same bad content again, after another one, is reported again.
  reports.clear();
  // The store remembers just the last content it reported, by now the null list, so this one
  // counts as new.
  ASSERT_TRUE(fs::WriteFileAtomic(path, "grants", 0600));
  EXPECT_TRUE(store.List().empty());
  EXPECT_EQ(reports, std::vector<std::string>{form});
}

// Anything but a regular file of a sane size in the file's place gives no
// grants at once, reported once; a missing file is the silent empty store.
TEST_F(GrantFileTest, AFileThatCannotBeReadGivesNoGrantsAndIsReportedOnce) {
  GrantFile store(path, clock, kKey);
  Watch(store);
  // A file this store wrote, reached through a link.
  const std::string written = dir.Join("written.json");
  {
    // The same key is used, so the file behind the link would pass every check; what is refused is
    // the link.
    GrantFile other(written, clock, kKey);
    ASSERT_TRUE(other.Add(MakeGrant("user:u1", "service.control", At(clock, {}), At(clock, hours(2)))));
  }
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string why;  // empty: no report
  };
  // The order matters. Both links fail with the same text, and the store reports a failure once
  // until another comes between; the folder case is what lets the second link be reported. The
  // last file is one byte over 8 << 20, or 8388608.
  const std::vector<Case> cases = {
      {"missing", [] {}, ""},
      {"a link to a good file", [&] { ASSERT_EQ(::symlink(written.c_str(), path.c_str()), 0); },
       "open " + path + ": refusing to follow a symbolic link"},
      {"a folder", [&] { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); },
       "read " + path + ": not a regular file"},
      {"a link to /dev/zero", [&] { ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0); },
       "open " + path + ": refusing to follow a symbolic link"},
      {"larger than any grants",
       [&] { ASSERT_TRUE(fs::WriteFileAtomic(path, std::string(kMaxGrantsFile + 1, ' '), 0600)); },
       "read " + path + ": file exceeds 8388608 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reports.clear();
    // The name must be free before symlink and mkdir can make it.
    ASSERT_TRUE(fs::RemoveAll(path));
    c.arrange();
    EXPECT_TRUE(store.List().empty());
    EXPECT_TRUE(store.List().empty());
    const std::vector<std::string> want =
        c.why.empty() ? std::vector<std::string>{}
                      : std::vector<std::string>{"grants.json could not be read (" + c.why +
                                                 "); no standing grant is in force"};
    EXPECT_EQ(reports, want);
  }
}

TEST_F(GrantFileTest, LifetimeAndFutureRulesOnReading) {
  GrantFile store(path, clock, kKey);
  // The first life is 1 + 719 hours, exactly the 720 allowed, and the second is one second over. A
  // creation 30 seconds ahead is within the 60 allowed, 2 minutes is not. Reading keeps the last
  // two; List hides them, since an expiry equal to now is no longer after it.
  std::vector<Grant> grants = {
      MakeGrant("user:thirty-days", "a", At(clock, -hours(1)), At(clock, hours(24 * 30 - 1))),
      MakeGrant("user:too-long", "a", At(clock, -hours(1)), At(clock, hours(24 * 30 - 1) + seconds(1))),
      MakeGrant("user:created-30s-ahead", "a", At(clock, seconds(30)), At(clock, hours(1))),
      MakeGrant("user:created-2m-ahead", "a", At(clock, minutes(2)), At(clock, hours(1))),
      MakeGrant("user:expired", "a", At(clock, -hours(2)), At(clock, -hours(1))),
      MakeGrant("user:expires-now", "a", At(clock, -hours(2)), At(clock, {})),
  };
  ASSERT_TRUE(fs::WriteFileAtomic(path, Signed(json::Encode(grants)), 0600));
  EXPECT_EQ(Keys(store.List()), (std::vector<std::string>{"user:thirty-days a", "user:created-30s-ahead a"}));

  // Revoke keeps the expired grants that reading kept.
  EXPECT_EQ(*store.Revoke("user:thirty-days", "a"), 1u);
  // Parsed directly because List would hide the expired grants. The two that broke a rule on
  // reading are gone from the file for good.
  auto doc = json::Parse(*fs::ReadFile(path));
  std::vector<Grant> left;
  ASSERT_TRUE(doc && json::FromValue(*doc->Find("grants"), left));
  EXPECT_EQ(Keys(left),
            (std::vector<std::string>{"user:created-30s-ahead a", "user:expired a", "user:expires-now a"}));
}

TEST_F(GrantFileTest, AddCapsReplacesAndDropsExpired) {
  GrantFile store(path, clock, kKey);
  EXPECT_EQ(store.Add(MakeGrant("", "a", {}, At(clock, hours(1)))).error().Message(),
            "host: a grant needs a principal and an operation");
  EXPECT_EQ(store.Add(MakeGrant("user:u1", "", {}, At(clock, hours(1)))).error().Message(),
            "host: a grant needs a principal and an operation");
  EXPECT_FALSE(fs::Exists(path));

  // 31 days are asked for, 744 hours, and the cap leaves 720.
  ASSERT_TRUE(store.Add(MakeGrant("user:u1", "a", {}, At(clock, hours(24 * 31)))));
  auto listed = store.List();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_TRUE(listed[0].createdAt.Equal(At(clock, {})));  // a zero creation becomes now
  EXPECT_TRUE(listed[0].expiresAt.Equal(At(clock, hours(24 * 30))));

  ASSERT_TRUE(store.Add(MakeGrant("user:u2", "a", {}, At(clock, minutes(30)))));
  ASSERT_TRUE(store.Add(MakeGrant("user:u3", "a", {}, At(clock, hours(2)))));
  ASSERT_TRUE(store.Add(MakeGrant("user:u1", "b", {}, At(clock, hours(2)))));
  ASSERT_TRUE(store.Add(MakeGrant("user:u1", "a", {}, At(clock, hours(3)))));  // replaces, moves last
  EXPECT_EQ(Keys(store.List()),
            (std::vector<std::string>{"user:u2 a", "user:u3 a", "user:u1 b", "user:u1 a"}));

  clock.Advance(hours(1));  // u2's grant expires and leaves the file at the next Add
  ASSERT_TRUE(store.Add(MakeGrant("user:u4", "a", {}, At(clock, hours(1)))));
  const std::string content = *fs::ReadFile(path);
  // Looked up in the file, since List would leave out an expired grant even if it were still
  // stored.
  EXPECT_EQ(content.find("user:u2"), std::string::npos);
  EXPECT_EQ(Keys(store.List()),
            (std::vector<std::string>{"user:u3 a", "user:u1 b", "user:u1 a", "user:u4 a"}));
}

// The store never writes a file that its own reader would refuse: the
// grant that would take the file past its limit is refused, and the file
// and its grants stay as they were.
TEST_F(GrantFileTest, AnAddPastTheFileLimitIsRefusedAndChangesNothing) {
  GrantFile store(path, clock, kKey);
  Watch(store);
  // Seven labels of 1048576 bytes take 7340032 and leave room for the rest; eight take 8388608,
  // the whole limit, so the eighth grant cannot fit with its other members and the envelope.
  auto big = [&](int i) {
    Grant g = MakeGrant("user:u" + std::to_string(i), "a", {}, At(clock, hours(1)));
    g.principalLabel = std::string(1 << 20, 'x');
    return g;
  };
  for (int i = 0; i < 7; i++) ASSERT_TRUE(store.Add(big(i))) << i;
  const std::string before = *fs::ReadFile(path);

  auto refused = store.Add(big(7));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrGrantsFull));
  EXPECT_EQ(refused.error().Message().rfind("host: the standing grants would take ", 0), 0u)
      << refused.error().Message();
  EXPECT_NE(refused.error().Message().find("more than the 8388608 bytes grants.json may hold; the grant was not stored"),
            std::string::npos)
      << refused.error().Message();
  EXPECT_EQ(*fs::ReadFile(path), before);
  EXPECT_EQ(store.List().size(), 7u);
  // The refused grant left nothing behind, so a small one still fits.
  ASSERT_TRUE(store.Add(MakeGrant("user:small", "a", {}, At(clock, hours(1)))));
  EXPECT_EQ(store.List().size(), 8u);
  EXPECT_TRUE(reports.empty());
}

TEST_F(GrantFileTest, RevokeAndClear) {
  GrantFile store(path, clock, kKey);
  EXPECT_TRUE(store.Clear());  // nothing to delete
  // Three grants each for two principals. Removing b from u1 leaves two for the empty operation to
  // remove, then none; z matches nothing, and u2 keeps its three.
  for (const char* who : {"user:u1", "user:u2"}) {
    for (const char* op : {"a", "b", "c"})
      ASSERT_TRUE(store.Add(MakeGrant(who, op, {}, At(clock, hours(1)))));
  }
  EXPECT_EQ(*store.Revoke("user:u1", "b"), 1u);
  EXPECT_EQ(*store.Revoke("user:u1", ""), 2u);
  EXPECT_EQ(*store.Revoke("user:u1", ""), 0u);
  EXPECT_EQ(*store.Revoke("user:u2", "z"), 0u);
  EXPECT_EQ(Keys(store.List()), (std::vector<std::string>{"user:u2 a", "user:u2 b", "user:u2 c"}));

  EXPECT_TRUE(store.Clear());
  EXPECT_FALSE(fs::Exists(path));
  EXPECT_TRUE(store.List().empty());
}

TEST_F(GrantFileTest, ConcurrentAddsAreAllKept) {
  GrantFile store(path, clock, kKey);
  std::vector<std::thread> tasks;
  for (int t = 0; t < 6; t++) {
    // Each thread needs its own copy of `t`; the rest is shared by reference and outlives the
    // threads, which are joined below.
    tasks.emplace_back([&, t] {
      for (int i = 0; i < 5; i++) {
        EXPECT_TRUE(store.Add(
            MakeGrant("user:u" + std::to_string(t), "op" + std::to_string(i), {}, At(clock, hours(1)))));
      }
    });
  }
  for (std::thread& t : tasks) t.join();
  // 6 threads times 5 different pairs. A store that let go of the lock between reading and writing
  // could lose some and list fewer.
  EXPECT_EQ(store.List().size(), 30u);
}

TEST_F(GrantFileTest, WithoutRandomnessNothingIsStored) {
  GrantFile good(path, clock, kKey);
  ASSERT_TRUE(good.Add(MakeGrant("user:u1", "a", {}, At(clock, hours(1)))));
  const std::string before = *fs::ReadFile(path);

  // An empty key stands for failed randomness. The file is well formed, but the key is checked
  // together with the form, hence the form message.
  GrantFile store(path, clock, "");
  Watch(store);
  EXPECT_TRUE(store.List().empty());
  EXPECT_TRUE(store.List().empty());
  EXPECT_EQ(reports, std::vector<std::string>{std::string(kGrantsFormMessage)});
  const std::string unavailable = "host: standing grants are unavailable (no randomness for their key)";
  EXPECT_EQ(store.Add(MakeGrant("user:u1", "a", {}, At(clock, hours(1)))).error().Message(), unavailable);
  // Revoke reads an empty list and then fails in the save, which refuses before writing, so the
  // good file survives.
  EXPECT_EQ(store.Revoke("user:u1", "").error().Message(), unavailable);
  EXPECT_EQ(*fs::ReadFile(path), before);
}

TEST_F(GrantFileTest, WriteFailureIsReturned) {
  // The folder is never made. Reading finds no file and gives an empty list, so the error comes
  // from the write.
  GrantFile store(dir.Join("missing/grants.json"), clock, kKey);
  auto err = store.Add(MakeGrant("user:u1", "a", {}, At(clock, hours(1))));
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message().rfind("atomic write " + dir.Join("missing/grants.json") + ": ", 0), 0u)
      << err.error().Message();
}

}  // namespace
}  // namespace hv::agentd::grants
