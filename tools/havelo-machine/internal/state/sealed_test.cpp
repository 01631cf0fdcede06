/*
 * Exercises sealed storage: reading the storage key from a pipe standing in for standard input,
 * converting plain secrets, and refusing wrong keys, damaged files and openers without a key. The
 * usual path is to enroll a plain home, open it with the key so that its secrets are sealed and
 * its markers turn ready, then alter a file and open again. Sealed files are also decoded here by
 * their layout alone, apart from Home's own reading code. Snapshots around refused calls show that
 * they wrote nothing.
 */
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/crypto/crypto.h"
#include "base/fs/path.h"
#include "config/settings.h"
#include "tools/havelo-machine/internal/state/state.h"
#include "tools/havelo-machine/internal/state/state_test_util.h"

namespace hv::machine::state {
namespace {

using namespace testutil;

// Exactly the 32 bytes that OpenEncrypted insists on.
const std::string kKey(32, 'K');

Environment KeyEnv(const std::string& stdinData) {
  return FakeEnv({{"HAVELO_MACHINE_STORAGE_STDIN", "1"}}, PipeWith(stdinData));
}

std::string ReadRest(int fd) {
  std::string out;
  char buf[64];
  // Reads until end of file, so it returns only once the pipe's write end is closed.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

// Opens a sealed file by the file format alone: magic, nonce, ciphertext
// and tag, bound to the label, the folder's name and the file's name.
Result<std::string> OpenFile(const std::string& key, const std::string& path) {
  std::string data = HV_TRY(fs::ReadFile(path));
  // 33 is the smallest sealed size: 5 bytes of magic, 12 of nonce and 16 of tag around an empty
  // secret. The ciphertext thus starts at offset 17.
  if (data.size() < 33 || data.substr(0, 5) != "HVLE1") return Error("not sealed");
  // The folder's name and the file's name are authenticated with the content, so a token sealed
  // for one member does not open in another member's folder or under another file name.
  std::string aad = std::string(settings::kSealedLabel) + fs::Base(fs::Dir(path)) + ":" +
                    fs::Base(path);
  return crypto::AesGcmOpen(key, data.substr(5, 12), data.substr(17), aad);
}

TEST(StorageKeyTest, ReadsExactlyThirtyTwoBytesOnce) {
  // 40 bytes go in and the key takes 32. The other 8 belong to whoever reads standard input next,
  // so reading ahead would lose them.
  std::string input = kKey + "payload!";
  int fd = PipeWith(input);
  Environment env = FakeEnv({{"HAVELO_MACHINE_STORAGE_STDIN", "1"}}, fd);
  Must(ReadStorageKey(env));
  Must(ReadStorageKey(env));  // no second read
  EXPECT_EQ(ReadRest(fd), "payload!");
  ::close(fd);
}

TEST(StorageKeyTest, ShortInputFailsEveryTime) {
  // One empty input and one that is a single byte short. The second call must repeat the failure
  // rather than accept a partial key.
  for (std::string input : {std::string(), std::string(31, 'k')}) {
    int fd = PipeWith(input);
    Environment env = FakeEnv({{"HAVELO_MACHINE_STORAGE_STDIN", "1"}}, fd);
    EXPECT_EQ(ErrText(ReadStorageKey(env)), "password machine storage unlock key is missing");
    EXPECT_EQ(ErrText(ReadStorageKey(env)), "password machine storage unlock key is missing");
    // The key is asked for before the directory is opened, so the missing key is reported and not
    // the impossible path.
    EXPECT_EQ(ErrText(Open("/nonexistent/never/made", env)),
              "password machine storage unlock key is missing");
    ::close(fd);
  }
}

using SealedTest = StateTest;

TEST_F(SealedTest, OnlyTheExactValueOneReadsTheKey) {
  // A sealed home, then plain openers under other values of the variable.
  Must(OpenEncrypted(dir_, kKey, FakeEnv()));
  // Open compares with "1" exactly, without trimming or accepting other words for yes. These
  // values leave it on the plain path, where the marker stops it.
  for (const char* value : {"true", " 1", "1 ", "", "yes"}) {
    int fd = PipeWith(kKey);
    Environment env = FakeEnv({{"HAVELO_MACHINE_STORAGE_STDIN", value}}, fd);
    Must(ReadStorageKey(env));
    EXPECT_EQ(ErrText(Open(dir_, env)), "unlock password machine storage in Havelo first") << value;
    EXPECT_EQ(ReadRest(fd), kKey) << value;  // nothing was read
    ::close(fd);
  }
}

TEST_F(SealedTest, KeyOfTheWrongLength) {
  // 16 bytes would be a valid AES key length, so the cipher alone would not object; the explicit
  // length check has to.
  EXPECT_EQ(ErrText(OpenEncrypted(dir_, std::string(16, 'k'), FakeEnv())),
            "password storage requires a 32-byte key");
}

// With no marker present, the open first writes "migrating", walks the tree sealing each plain
// secret, and then marks the folders that held one "ready". The table checks all of these files
// with the independent decoder.
TEST_F(SealedTest, MigrationSealsEverySecretOnce) {
  Home plain = Enrolled({kOrgB, kOrgC});
  // Taken before the conversion, while the file still holds the bare 32-byte seed.
  const std::string seed = Get(plain.Path("device.key"));
  const std::string configBefore = Get(plain.Path("config.json"));

  Home h = Must(Open(dir_, KeyEnv(kKey + "rest")));
  EXPECT_TRUE(h.Sealed());
  const std::string memberB = fs::Join(dir_, "organizations", kOrgB);
  const std::string memberC = fs::Join(dir_, "organizations", kOrgC);
  struct File {
    std::string path;
    std::string plain;
  } files[] = {
      {fs::Join(dir_, "device.key"), seed},
      {fs::Join(dir_, "token"), "tok-primary\n"},
      {fs::Join(memberB, "token"), "tok-" + kOrgB + "\n"},
      {fs::Join(memberC, "token"), "tok-" + kOrgC + "\n"},
      {fs::Join(dir_, "password-storage"), "ready"},
      {fs::Join(memberB, "password-storage"), "ready"},
      {fs::Join(memberC, "password-storage"), "ready"},
  };
  for (const File& f : files) {
    EXPECT_EQ(ErrText(OpenFile(kKey, f.path)), "<ok>") << f.path;
    EXPECT_EQ(OpenFile(kKey, f.path).value_or(""), f.plain) << f.path;
    // GCM adds no padding, so the overhead is a constant 33 bytes: "ready" takes 38 and the device
    // key 65.
    EXPECT_EQ(Get(f.path).size(), 33 + f.plain.size()) << f.path;
    EXPECT_EQ(PermOf(f.path), 0600u) << f.path;
  }
  // Everything else stays plain.
  EXPECT_EQ(Get(h.Path("config.json")), configBefore);

  // The same values read back, through a fresh open too.
  std::vector<Home> members = Must(h.Members());
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(Must(members[1].LoadToken()), "tok-" + kOrgB);
  Home again = Must(OpenEncrypted(dir_, kKey, FakeEnv()));
  EXPECT_EQ(Must(again.LoadToken()), "tok-primary");
  // The private key begins with its seed, which ties the sealed file back to the bytes read before
  // the conversion.
  EXPECT_EQ(Must(again.LoadKey()).privateKey.substr(0, 32), seed);
}

TEST_F(SealedTest, SealedRoundTripAndFreshNonces) {
  Home h = Must(OpenEncrypted(dir_, kKey, FakeEnv()));
  Must(h.SaveToken("tok-1"));
  // The same token is saved twice and the files must differ, because reusing a nonce under one GCM
  // key would break its protection.
  const std::string first = Get(h.Path("token"));
  Must(h.SaveToken("tok-1"));
  EXPECT_NE(Get(h.Path("token")), first);  // a new nonce every write
  EXPECT_EQ(Must(h.LoadToken()), "tok-1");
  crypto::Ed25519KeyPair k = Must(h.LoadOrCreateKey());
  EXPECT_EQ(Must(h.LoadKey()).privateKey, k.privateKey);
  EXPECT_EQ(Get(h.Path("device.key")).size(), 33u + 32u);
  // A member created later gets its own marker at once.
  Home member = Must(h.Member(kOrgB));
  EXPECT_TRUE(member.Sealed());
  // Opening a member through a sealed home runs the full sealed open on the new folder, so its
  // marker is ready before any secret is stored there.
  EXPECT_EQ(OpenFile(kKey, fs::Join(member.Dir(), "password-storage")).value_or(""), "ready");
  Must(member.SaveToken("tok-b"));
  EXPECT_EQ(Must(member.LoadToken()), "tok-b");
  // The member reads the primary's device key; no key was made for the member itself.
  EXPECT_EQ(Must(member.LoadKey()).privateKey, k.privateKey);
}

TEST_F(SealedTest, WrongKeyFailsAtTheMarkerAndTouchesNothing) {
  Enrolled({kOrgB});
  Must(OpenEncrypted(dir_, kKey, FakeEnv()));
  // In a ready home a plain token gives a different error once the walk reaches it, so the error
  // expected below proves that the marker is checked first.
  Put(fs::Join(dir_, "organizations", kOrgB, "token"), "plain again");  // would fail the walk
  const auto before = Snapshot(dir_);
  EXPECT_EQ(ErrText(OpenEncrypted(dir_, std::string(32, 'W'), FakeEnv())),
            "password machine storage is locked or damaged");
  EXPECT_EQ(Snapshot(dir_), before);
}

TEST_F(SealedTest, DamagedMarker) {
  Must(OpenEncrypted(dir_, kKey, FakeEnv()));
  const std::string marker = fs::Join(dir_, "password-storage");
  // Plain text, an empty file and a bare magic are all too short to be sealed. A damaged marker
  // must not pass for a missing one, which would start a migration and let plain secrets be
  // accepted.
  for (std::string content : {std::string("ready"), std::string(), std::string("HVLE1")}) {
    Put(marker, content);
    EXPECT_EQ(ErrText(OpenEncrypted(dir_, kKey, FakeEnv())),
              "password machine storage is locked or damaged");
  }
}

TEST_F(SealedTest, BadSealedSecrets) {
  Home setup = Enrolled({kOrgB, kOrgC});
  Must(OpenEncrypted(dir_, kKey, FakeEnv()));
  const std::string tokenB = fs::Join(dir_, "organizations", kOrgB, "token");
  const std::string tokenC = fs::Join(dir_, "organizations", kOrgC, "token");
  const std::string good = Get(tokenB);

  std::string tampered = good;
  // Offset 20 is the fourth byte of ciphertext, past the magic and the nonce, so the form stays
  // valid and only the authentication can notice.
  tampered[20] ^= 1;
  struct Case {
    const char* name;
    std::string content;
    std::string want;
  } cases[] = {
      {"truncated below the minimum", good.substr(0, 32), "invalid encrypted machine secret"},
      {"magic only", "HVLE1", "invalid encrypted machine secret"},
      {"tag cut off", good.substr(0, good.size() - 1), "cipher: message authentication failed"},
      {"one bit flipped", tampered, "cipher: message authentication failed"},
      {"moved from another member", Get(tokenC), "cipher: message authentication failed"},
      {"plain in a ready home", "plain-token\n", "machine secret authentication failed"},
  };
  // 32 bytes is one below the minimum and fails on form; a token short by one byte is still long
  // enough and fails in the cipher instead. The plain token is refused because the marker already
  // says ready.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Put(tokenB, c.content);
    const auto before = Snapshot(dir_);
    EXPECT_EQ(ErrText(OpenEncrypted(dir_, kKey, FakeEnv())), c.want);
    // A secret that fails must be left as found, neither sealed again nor removed.
    EXPECT_EQ(Snapshot(dir_), before);
  }
  // Read through a home that is already open, the same errors come back.
  Put(tokenB, good);
  // The home is opened while the token is still good; the swap comes afterwards, so the error has
  // to come from the read itself and not from the walk.
  Home member = Must(Must(OpenEncrypted(dir_, kKey, FakeEnv())).Member(kOrgB));
  Put(tokenB, Get(tokenC));
  EXPECT_TRUE(Is(member.LoadToken().error(), crypto::ErrAuthFailed));
  // A secret stored under another name does not open either.
  Put(member.Path("token"), Get(fs::Join(dir_, "device.key")));
  EXPECT_EQ(ErrText(member.LoadToken()), "cipher: message authentication failed");
}

TEST_F(SealedTest, SymlinkedSecretIsRefused) {
  Home plain = Enrolled({kOrgB});
  Must(OpenEncrypted(dir_, kKey, FakeEnv()));
  const std::string tokenB = fs::Join(dir_, "organizations", kOrgB, "token");
  const std::string elsewhere = fs::Join(root_, "token-copy");
  ASSERT_EQ(::rename(tokenB.c_str(), elsewhere.c_str()), 0);
  // The link leads to an intact sealed token, which would decrypt under this path. Only the check
  // on the file's type can turn it away.
  ASSERT_EQ(::symlink(elsewhere.c_str(), tokenB.c_str()), 0);
  EXPECT_EQ(ErrText(OpenEncrypted(dir_, kKey, FakeEnv())), "refusing non-regular machine secret");
  // A folder of that name is not a secret either.
  ASSERT_EQ(::unlink(tokenB.c_str()), 0);
  // The name is tested before the type, so a folder called token is refused and not walked into.
  ASSERT_EQ(::mkdir(tokenB.c_str(), 0700), 0);
  EXPECT_EQ(ErrText(OpenEncrypted(dir_, kKey, FakeEnv())), "refusing non-regular machine secret");
}

TEST_F(SealedTest, PlainReadersAndWritersStayOut) {
  Home plain = Enrolled({kOrgB});
  // Both homes are opened before the sealing and hold no key, like a process that was already
  // running.
  Home plainMember = Must(plain.Member(kOrgB));
  Must(OpenEncrypted(dir_, kKey, FakeEnv()));  // sealed behind the plain homes' backs
  const auto before = Snapshot(dir_);

  EXPECT_EQ(ErrText(Open(dir_, FakeEnv())), "unlock password machine storage in Havelo first");
  // The marker is looked up again on every access, so a home opened earlier notices the change.
  // Writing must fail too, or a plain token would replace the sealed one.
  EXPECT_EQ(ErrText(plain.SaveToken("new")), "encrypted machine storage is locked");
  EXPECT_EQ(ErrText(plainMember.SaveToken("new")), "encrypted machine storage is locked");
  EXPECT_EQ(ErrText(plain.LoadToken()), "encrypted machine storage is locked");
  EXPECT_EQ(ErrText(plainMember.LoadKey()), "encrypted machine storage is locked");
  EXPECT_EQ(Snapshot(dir_), before);

  // A sealed secret without a marker beside it still does not read as
  // plain bytes.
  ASSERT_EQ(::unlink(fs::Join(dir_, "password-storage").c_str()), 0);
  // A member counts as locked by its own marker or the primary's, so both must go before the read
  // gets as far as the magic at the start of the file.
  ASSERT_EQ(::unlink(fs::Join(plainMember.Dir(), "password-storage").c_str()), 0);
  EXPECT_EQ(ErrText(plainMember.LoadToken()), "encrypted machine storage is locked");
}

TEST_F(SealedTest, MigrationInterruptedByAFailedWriteResumes) {
  Home plain = Enrolled({kOrgB});
  // With its newline and the 33 bytes of overhead this token takes 334 bytes sealed, beyond the
  // limit of 200 below. The migrating marker takes 42 and the device key 65, so both fit.
  const std::string bigToken(300, 'b');
  Must(Must(plain.Member(kOrgB)).SaveToken(bigToken));
  const std::string tokenB = fs::Join(dir_, "organizations", kOrgB, "token");

  Result<Home> interrupted = Error("not run");
  {
    // Room for the marker and the sealed device key, not for the token.
    FileSizeLimit limit(200);
    interrupted = OpenEncrypted(dir_, kKey, FakeEnv());
  }
  ASSERT_FALSE(interrupted.has_value());
  EXPECT_NE(interrupted.error().Message().find("file too large"), std::string::npos)
      << interrupted.error().Message();
  // What was sealed stays sealed, the rest is untouched, nothing half-written.
  EXPECT_EQ(OpenFile(kKey, fs::Join(dir_, "password-storage")).value_or(""), "migrating");
  EXPECT_EQ(OpenFile(kKey, fs::Join(dir_, "device.key")).value_or("").size(), 32u);
  EXPECT_EQ(Get(tokenB), bigToken + "\n");
  // The walk enters organizations before it comes to the primary's token and stops at the first
  // failure, so this one was never reached.
  EXPECT_EQ(Get(fs::Join(dir_, "token")), "tok-primary\n");
  // The full list shows that no temporary was left by the failed write, and that the member has no
  // marker yet, since those are written only after the whole walk succeeds.
  std::set<std::string> want{"config.json", "device.key", "password-storage", "token",
                             "organizations/" + kOrgB + "/config.json",
                             "organizations/" + kOrgB + "/token"};
  EXPECT_EQ(Names(dir_), want);

  // The next open finishes the conversion.
  Home h = Must(OpenEncrypted(dir_, kKey, FakeEnv()));
  // On resuming, secrets already sealed are only verified, and the remaining plain ones are
  // sealed.
  EXPECT_EQ(Must(Must(h.Member(kOrgB)).LoadToken()), bigToken);
  EXPECT_EQ(Must(h.LoadToken()), "tok-primary");
  EXPECT_EQ(OpenFile(kKey, fs::Join(dir_, "password-storage")).value_or(""), "ready");
  EXPECT_EQ(OpenFile(kKey, fs::Join(dir_, "organizations", kOrgB, "password-storage")).value_or(""),
            "ready");
}

// Other processes replace files beside the secrets while a sealed home is
// opened (the running agent's atomic writes make and remove temporaries):
// an entry that is gone by the time the walk looks at it is not an error.
TEST_F(SealedTest, FilesComingAndGoingDuringTheWalk) {
  Enrolled({kOrgB});
  Must(OpenEncrypted(dir_, kKey, FakeEnv()));
  const std::string memberB = fs::Join(dir_, "organizations", kOrgB);
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    // A new name each round makes it likely that the walk lists a file which is gone when it is
    // examined. The name is not a secret's, so its absence is tolerated.
    for (int i = 0; !stop.load(); i++) {
      for (const std::string& d : {dir_, memberB}) {
        const std::string tmp = fs::Join(d, ".control.json." + std::to_string(i));
        Put(tmp, "x");
        ::unlink(tmp.c_str());
      }
    }
  });
  int failures = 0;
  std::string first;
  for (int i = 0; i < 300; i++) {
    auto h = OpenEncrypted(dir_, kKey, FakeEnv());
    // Only the first message is kept. Failures are counted instead of asserted, because leaving
    // the test with the thread still joinable would end the whole program.
    if (!h.has_value() && failures++ == 0) first = h.error().Message();
  }
  // The thread uses stop and memberB by reference, so it has to be joined before they go out of
  // scope.
  stop = true;
  churn.join();
  EXPECT_EQ(failures, 0) << first;
}

}  // namespace
}  // namespace hv::machine::state
