#include "apps/desktop/agent/internal/keystore/keystore.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto/crypto.h"
#include "base/fmt/fmt.h"
#include "base/fs/fs.h"
#include "base/proc/fake_runner.h"
#include "testing/support/temp_dir.h"

namespace hv::agentd::keystore {
namespace {

using testsupport::TempDir;

const std::string kFakeSecurity = std::string(HV_FAKES_BIN) + "/security";

// A path that cannot be examined gives 0, which fails the comparison with an expected mode instead
// of ending the test.
uint32_t ModeOf(const std::string& path) {
  auto info = fs::Stat(path);
  return info.has_value() ? info->Perm() : 0;
}

// Both stores over private folders: the file store's own, and the one
// where the stand-in `security` keeps its items and call log.
struct Stores {
  // Must stay the first member: the initializers of fakeDir and secretsDir below call dir.Join.
  TempDir dir;
  std::unique_ptr<Store> file;
  std::unique_ptr<Store> keychain;
  std::string fakeDir = dir.Join("keychain");
  std::string secretsDir = dir.Join("secrets");

  Stores() {
    ::setenv("HV_FAKE_SECURITY_DIR", fakeDir.c_str(), 1);
    file = *File::New(secretsDir);
    keychain = std::make_unique<Keychain>(std::make_shared<proc::ExecRunner>(), kFakeSecurity);
  }
  std::string Calls() const { return fs::ReadFile(fakeDir + "/calls.log").value_or(""); }
  // True when the store has touched no storage.
  bool Untouched(const Store& s) const {
    // The constructor has already created secretsDir, so listing it works and an empty list means
    // no secret was written.
    if (&s == file.get()) return fs::ReadDirNames(secretsDir)->empty();
    return Calls().empty();
  }
};

TEST(Keystore, BothStoresBehaveAlike) {
  const std::string name64(64, 'a');
  // The length is given because the first byte is zero, where a plain C string would end. Zero,
  // newline and 0xff bytes together show that a store treats secrets as bytes, not text.
  const std::string binary("\x00\x01\n\xff secret\n", 11);
  struct Step {
    std::string name;
    std::function<void(Stores&, Store&)> run;
  };
  // An ASSERT that fails inside a step returns from that lambda only, so the remaining steps still
  // run.
  const std::vector<Step> steps = {
      {"invalid names are refused before any storage is touched",
       [](Stores& all, Store& s) {
         // Upper case, three forbidden first characters, the empty name, 65 characters (one over
         // the limit), a slash and a space.
         for (const std::string& bad : {std::string("Device-key"), std::string(".x"), std::string("_x"),
                                        std::string("-x"), std::string(""), std::string(65, 'a'),
                                        std::string("a/b"), std::string("a b")}) {
           const std::string want = "keystore: invalid secret name " + gofmt::Quote(bad);
           auto got = s.Get(bad);
           ASSERT_FALSE(got.has_value());
           EXPECT_EQ(got.error().Message(), want);
           Status set = s.Set(bad, "value");
           ASSERT_FALSE(set.has_value());
           EXPECT_EQ(set.error().Message(), want);
           Status del = s.Delete(bad);
           ASSERT_FALSE(del.has_value());
           EXPECT_EQ(del.error().Message(), want);
         }
         EXPECT_TRUE(all.Untouched(s));
       }},
      {"a name never set is not found, and deleting it succeeds",
       [](Stores&, Store& s) {
         auto got = s.Get("device-key");
         ASSERT_FALSE(got.has_value());
         // IsExactly asks for the sentinel itself, so a store that wrapped it in more text would
         // fail here.
         EXPECT_TRUE(IsExactly(got.error(), ErrNotFound));
         EXPECT_EQ(got.error().Message(), "keystore: not found");
         EXPECT_TRUE(s.Delete("device-key").has_value());
       }},
      {"set, get, replace and delete",
       [&](Stores&, Store& s) {
         ASSERT_TRUE(s.Set("device-key", binary).has_value());
         EXPECT_EQ(s.Get("device-key").value_or("?"), binary);
         // A second Set under the same name must replace: the file store renames over the old
         // file, the Keychain store relies on -U.
         ASSERT_TRUE(s.Set("device-key", "second").has_value());
         EXPECT_EQ(s.Get("device-key").value_or("?"), "second");
         ASSERT_TRUE(s.Delete("device-key").has_value());
         EXPECT_TRUE(IsExactly(s.Get("device-key").error(), ErrNotFound));
       }},
      {"a name of 64 characters and the other allowed characters",
       [&](Stores&, Store& s) {
         // The longest name allowed, and one that begins with a digit and uses all three
         // punctuation marks.
         for (const std::string& name : {name64, std::string("0a.b_c-d")}) {
           ASSERT_TRUE(s.Set(name, "v").has_value()) << name;
           EXPECT_EQ(s.Get(name).value_or("?"), "v");
         }
       }},
  };
  for (const char* kind : {"file", "keychain"}) {
    for (const Step& step : steps) {
      SCOPED_TRACE(std::string(kind) + ": " + step.name);
      // Fresh folders for every step, so the "never set" step cannot see a secret left by another.
      Stores all;
      Store& s = std::string(kind) == "file" ? *all.file : *all.keychain;
      EXPECT_EQ(s.Kind(), kind);
      step.run(all, s);
    }
  }
}

TEST(Keychain, ThePasswordTravelsOnlyOnStandardInput) {
  Stores all;
  const std::string secret = "0123456789abcdef-secret";
  ASSERT_TRUE(all.keychain->Set("device-key", secret).has_value());
  ASSERT_TRUE(all.keychain->Get("device-key").has_value());
  ASSERT_TRUE(all.keychain->Delete("device-key").has_value());
  // Comparing the whole log proves the secret is in no argument: Set shows up as a bare -i.
  EXPECT_EQ(all.Calls(),
            "argv: -i\n"
            "argv: find-generic-password -a device-key -s app.havelo.agent -w\n"
            "argv: delete-generic-password -a device-key -s app.havelo.agent\n");

  // What -i receives, checked with a recording runner.
  auto runner = std::make_shared<proc::FakeRunner>();
  Keychain kc(runner, std::string(kSecurityTool));
  // Bytes 0x01 and 0xab must arrive as "01ab": lower case, with the leading zero kept.
  ASSERT_TRUE(kc.Set("device-key", "\x01\xab").has_value());
  auto calls = runner->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].program, "/usr/bin/security");
  EXPECT_EQ(calls[0].args, std::vector<std::string>{"-i"});
  EXPECT_EQ(calls[0].stdIn,
            "add-generic-password -U -a device-key -s app.havelo.agent -l \"Havelo agent\" -w 01ab\n");
}

TEST(Keychain, Failures) {
  {
    SCOPED_TRACE("an error on standard error fails a write that exited 0");
    Stores all;
    // Stores only names this folder, so it has to be made before a file can be planted in it.
    ASSERT_TRUE(fs::MkdirPrivate(all.fakeDir).has_value());
    ASSERT_TRUE(fs::WriteFileAtomic(all.fakeDir + "/stderr-text", "security: SecKeychainItemModify: error -25299\n", 0600));
    Status st = all.keychain->Set("device-key", "v");
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), "keystore: keychain write reported an error");
  }
  {
    SCOPED_TRACE("another exit status fails every operation with it");
    Stores all;
    ASSERT_TRUE(fs::MkdirPrivate(all.fakeDir).has_value());
    // 51 is neither 0 nor the 44 that means "no such item", so all three operations end in the
    // failure branch.
    ASSERT_TRUE(fs::WriteFileAtomic(all.fakeDir + "/fail-exit", "51", 0600));
    EXPECT_EQ(all.keychain->Get("k").error().Message(), "keystore: keychain read failed (exit status 51)");
    EXPECT_EQ(all.keychain->Set("k", "v").error().Message(), "keystore: keychain write failed (exit status 51)");
    EXPECT_EQ(all.keychain->Delete("k").error().Message(), "keystore: keychain delete failed (exit status 51)");
  }
  {
    SCOPED_TRACE("a password that is not hex");
    Stores all;
    ASSERT_TRUE(fs::MkdirPrivate(all.fakeDir + "/items").has_value());
    // Planted directly, because Set always writes valid hex. The run itself succeeds and the
    // decoding of "zz" fails.
    ASSERT_TRUE(fs::WriteFileAtomic(all.fakeDir + "/items/app.havelo.agent--k", "zz", 0600));
    auto got = all.keychain->Get("k");
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(Is(got.error(), crypto::ErrInvalidHex));
  }
  {
    SCOPED_TRACE("a program that cannot start");
    Keychain kc(std::make_shared<proc::ExecRunner>(), "/nonexistent/security");
    auto got = kc.Get("k");
    ASSERT_FALSE(got.has_value());
    // rfind with position 0 matches only at the start. The rest of the message is the runner's own
    // error, so it is not pinned down.
    EXPECT_EQ(got.error().Message().rfind("keystore: keychain read failed (", 0), 0u) << got.error().Message();
  }
}

TEST(FileStore, FilesHoldTheBytesPrivately) {
  TempDir dir;
  const std::string secrets = dir.Join("a/secrets");
  ASSERT_TRUE(fs::MkdirPrivate(secrets).has_value());
  // Folder and file start out too open, to show that New tightens an existing folder and that Set
  // gives the new file 0600 instead of keeping the old file's 0644.
  ASSERT_EQ(::chmod(secrets.c_str(), 0755), 0);
  ASSERT_TRUE(fs::WriteFileAtomic(secrets + "/device-key.secret", "old", 0644));
  auto store = File::New(secrets);
  ASSERT_TRUE(store.has_value()) << store.error().Message();
  EXPECT_EQ(ModeOf(secrets), 0700u);
  ASSERT_TRUE((*store)->Set("device-key", "new\n").has_value());
  EXPECT_EQ(*fs::ReadFile(secrets + "/device-key.secret"), "new\n");
  EXPECT_EQ(ModeOf(secrets + "/device-key.secret"), 0600u);
  // The exact listing also shows that Set left no temporary behind.
  EXPECT_EQ(*fs::ReadDirNames(secrets), std::vector<std::string>{"device-key.secret"});

  // A link in a secret's place is refused, not followed.
  ASSERT_TRUE(fs::WriteFileAtomic(dir.Join("elsewhere"), "planted", 0600));
  // The name "planted" passes the name check, so the refusal comes from the read.
  ASSERT_EQ(::symlink(dir.Join("elsewhere").c_str(), (secrets + "/planted.secret").c_str()), 0);
  auto planted = (*store)->Get("planted");
  ASSERT_FALSE(planted.has_value());
  EXPECT_NE(planted.error().Message().find("refusing to follow a symbolic link"), std::string::npos)
      << planted.error().Message();

  // A regular file stands where a parent folder is needed, so New cannot create the path.
  ASSERT_TRUE(fs::WriteFileAtomic(dir.Join("file"), "x", 0600));
  auto bad = File::New(dir.Join("file/secrets"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message().rfind("keystore: mkdir ", 0), 0u) << bad.error().Message();
}

TEST(Keystore, OpenChoosesTheFileStoreOnlyForExactlyFile) {
  struct Case {
    const char* value;  // nullptr: unset
    std::string kind;
  };
  // The match is exact: another case, a longer word, an empty value and an unset variable all
  // choose the Keychain.
  for (const Case& c : {Case{"file", "file"}, Case{"File", "keychain"}, Case{"files", "keychain"},
                        Case{"", "keychain"}, Case{nullptr, "keychain"}}) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    TempDir dir;
    if (c.value != nullptr) {
      ::setenv("HAVELO_AGENT_KEYSTORE", c.value, 1);
    } else {
      ::unsetenv("HAVELO_AGENT_KEYSTORE");
    }
    // Open reads the variable during the call, so it can be unset before the assertions, whose
    // early return would otherwise leave it set for later tests.
    auto store = Open(dir.Join("secrets"));
    ::unsetenv("HAVELO_AGENT_KEYSTORE");
    ASSERT_TRUE(store.has_value());
    EXPECT_EQ((*store)->Kind(), c.kind);
    // The file store creates its folder at once; the Keychain store must leave the path alone.
    EXPECT_EQ(fs::Exists(dir.Join("secrets")), c.kind == "file");
  }
}

// The write step fails (the file-size limit is below the data); the
// target keeps its content and no temporary stays. Run in a child, where
// the limit cannot hurt the test process.
TEST(WriteFileAtomic, FailedWriteLeavesTheTargetAndNoTemporary) {
  TempDir dir;
  const std::string target = dir.Join("state.json");
  ASSERT_TRUE(WriteFileAtomic(target, "old", 0600).has_value());
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // 4096 bytes against a limit of 1024 make the write fail. SIGXFSZ is ignored first because its
    // default action would kill the child before it could report the error.
    rlimit lim{1024, 1024};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    Status st = WriteFileAtomic(target, std::string(4096, 'x'), 0600);
    std::string msg = st.has_value() ? "ok" : st.error().Message();
    // The limit applies to files, not pipes, so the message still gets out. _exit then keeps the
    // child from running the test program's exit handlers.
    ssize_t n = ::write(out[1], msg.data(), msg.size());
    ::_exit(n < 0 ? 1 : 0);
  }
  ::close(out[1]);
  std::string msg;
  char buf[512];
  // The loop ends when no write end is open, which is why the parent closes its own copy first.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) msg.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The temporary was ".tmp-<name>-<random>" beside the target.
  EXPECT_EQ(msg.rfind("atomic write " + target + ": write " + dir.Join(".tmp-state.json-"), 0), 0u) << msg;
  EXPECT_NE(msg.find("file too large"), std::string::npos) << msg;
  EXPECT_EQ(*fs::ReadFile(target), "old");
  EXPECT_EQ(*fs::ReadDirNames(dir.Path()), std::vector<std::string>{"state.json"});
}


TEST(WriteFileAtomic, ModeIsExactAndNoFolderIsMade) {
  TempDir dir;
  const std::string target = dir.Join("unit.service");
  // Under this umask a plain create with 0644 would give 0600, so the check below shows that the
  // mode is set explicitly. The old umask is restored before any assertion can return.
  const mode_t old = ::umask(077);
  Status st = WriteFileAtomic(target, "[Unit]\n", 0644);
  ::umask(old);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(ModeOf(target), 0644u);

  const std::string missing = dir.Join("missing/f");
  Status bad = WriteFileAtomic(missing, "x", 0600);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message().rfind("atomic write " + missing + ": open ", 0), 0u) << bad.error().Message();
  // The wrapped error still answers to IsNotExist, so callers can test the cause without reading
  // the text.
  EXPECT_TRUE(fs::IsNotExist(bad.error()));
  EXPECT_FALSE(fs::Exists(dir.Join("missing")));
}

}  // namespace
}  // namespace hv::agentd::keystore
