/*
 * Exercises the check that a peer process is the desktop app, from its pure parts up to a whole
 * Verifier. Owners, modes and signature verdicts come from hand-built chainNode lists and lambdas,
 * so the macOS rules run on another system and without root. The files that get hashed or matched
 * are real and sit in a temporary folder of the test's own. Refusals are mostly compared by their
 * full text, so rewording an error in the checked code means editing the expectation here.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <fcntl.h>

#include <thread>

#include "apps/desktop/agent/internal/ownerid/ownerid.h"
#include "base/fmt/fmt.h"
#include "base/fs/fs.h"
#include "base/fs/path.h"
#include "base/proc/fake_runner.h"
#include "config/settings.h"

namespace hv::agentd::ownerid {
namespace {

using namespace std::chrono_literals;
// The checks wrap ErrNotOwner, and its text is expected to open the message, followed by a colon
// and the particular reason.
const std::string kNot = "ownerid: not the Havelo desktop app";

// Builds a process record: argc as four bytes, lowest first, then rest unchanged. Record(3, ...)
// starts with 03 00 00 00. Taking a string_view lets rest carry NUL bytes, provided the caller
// passes a string of known length.
std::string Record(uint32_t argc, std::string_view rest) {
  std::string b(4, '\0');
  for (int i = 0; i < 4; i++) b[i] = static_cast<char>((argc >> (8 * i)) & 0xff);
  return b + std::string(rest);
}

TEST(Procargs, Parse) {
  using namespace std::string_literals;
  // Three bytes cannot hold the four-byte count; the next record holds the count and nothing after
  // it.
  EXPECT_EQ(parseProcargs2("abc").error().Message(), "short procargs2");
  EXPECT_EQ(parseProcargs2(Record(1, "")).error().Message(), "no exec path in procargs2");
  // The s suffix matters: a plain literal would end at its first NUL and repeat the empty case
  // above. Here an empty path stands before the first NUL.
  EXPECT_EQ(parseProcargs2(Record(1, "\0/x\0"s)).error().Message(), "no exec path in procargs2");
  // No NUL ends this path, so it is refused instead of being read up to the end of the buffer.
  EXPECT_EQ(parseProcargs2(Record(1, "/bin/app"s)).error().Message(), "no exec path in procargs2");

  // An empty argument stays an argument: the environment after it is whole.
  auto p = parseProcargs2(Record(3, "/bin/app\0\0\0\0app\0\0--flag\0A=1\0\0NODE_OPTIONS=x\0\0\0"s));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->execPath, "/bin/app");
  // The count of 3 takes in the empty string between app and --flag. Were that one skipped, A=1
  // would be taken as the third argument and vanish from the environment.
  EXPECT_EQ(p->args, (std::vector<std::string>{"app", "", "--flag"}));
  // The empty entry between the two variables is dropped and reading goes on, so a variable behind
  // a gap is still seen.
  EXPECT_EQ(p->env, (std::vector<std::string>{"A=1", "NODE_OPTIONS=x"}));
}

TEST(CheckLaunch, RefusedVariablesAndSwitches) {
  struct Case {
    std::vector<std::string> env, args;
    std::string want;  // "" for accepted
  };
  // Variable names match whole and by case: a bare NODE_OPTIONS without a value is refused, while
  // node_options and XNODE_OPTIONS pass. Switches count only from the second argument on and only
  // at the start of one, so a lone --inspect in first place and x--inspect both pass.
  const Case cases[] = {
      {{"HOME=/h", "GTK_MODULES=gail"}, {"havelo", "--no-sandbox"}, ""},
      {{"NODE_OPTIONS=--require x"}, {"havelo"}, kNot + ": started with NODE_OPTIONS set"},
      {{"ELECTRON_RUN_AS_NODE=1"}, {"havelo"}, kNot + ": started with ELECTRON_RUN_AS_NODE set"},
      {{"LD_PRELOAD=/x.so"}, {"havelo"}, kNot + ": started with LD_PRELOAD set"},
      {{"LD_AUDIT=/x.so"}, {"havelo"}, kNot + ": started with LD_AUDIT set"},
      {{"DYLD_INSERT_LIBRARIES=/x"}, {"havelo"}, kNot + ": started with DYLD_INSERT_LIBRARIES set"},
      {{"LD_LIBRARY_PATH=/tmp/evil"}, {"havelo"}, kNot + ": started with LD_LIBRARY_PATH set"},
      {{"NODE_OPTIONS"}, {"havelo"}, kNot + ": started with NODE_OPTIONS set"},
      {{"node_options=x", "XNODE_OPTIONS=x"}, {"havelo"}, ""},
      {{}, {"havelo", "a", "--inspect=9229"}, kNot + ": started with a debugging switch"},
      {{}, {"havelo", "--inspect-brk"}, kNot + ": started with a debugging switch"},
      {{}, {"havelo", "--remote-debugging-port=9222"}, kNot + ": started with a debugging switch"},
      {{}, {"havelo", "--js-flags=--allow-natives-syntax"}, kNot + ": started with a debugging switch"},
      {{}, {"--inspect"}, ""},
      {{}, {"havelo", "x--inspect"}, ""},
  };
  for (const Case& c : cases) {
    Status st = CheckLaunch(c.env, c.args);
    // The first variable labels a failing row; rows without an environment get an empty label.
    EXPECT_EQ(st ? "" : st.error().Message(), c.want) << (c.env.empty() ? "" : c.env[0]);
    if (!st) {
      // The error must also be recognizable as ErrNotOwner by kind, not just by its wording.
      EXPECT_TRUE(Is(st.error(), ErrNotOwner));
    }
  }
}

// Adds the file type bits to the permission bits, because the mode in a real node comes straight
// from st_mode. Fields not set here keep what chainNode gives them.
chainNode Node(std::string path, bool dir, uint32_t uid, uint32_t mode, uint32_t gid = 0) {
  chainNode n;
  n.path = std::move(path);
  n.dir = dir;
  n.uid = uid;
  n.gid = gid;
  n.mode = (dir ? S_IFDIR : S_IFREG) | mode;
  return n;
}

// The executable of a bundle the person owns, in /Applications.
std::vector<chainNode> DarwinChain(uint32_t me) {
  // The order is the one statChain produces, from the file up to the root, and the tests edit
  // nodes by index: 0 is the executable, 2 is Contents, 4 is /Applications. That last one has
  // group 80 and mode 0775, the one group-writable folder the walk accepts.
  return {Node("/Applications/Havelo.app/Contents/MacOS/havelo", false, me, 0755),
          Node("/Applications/Havelo.app/Contents/MacOS", true, me, 0755),
          Node("/Applications/Havelo.app/Contents", true, me, 0755),
          Node("/Applications/Havelo.app", true, me, 0755),
          Node("/Applications", true, 0, 0775, 80),
          Node("/", true, 0, 0755)};
}

// Runs the ownership walk over whole chains, each bad row differing from a good chain in the one
// node it edits, so the expected message shows which rule fired.
TEST(ReleaseWalk, Table) {
  const uint32_t me = 501;
  SignatureCheck pass = [](const std::string&) { return Ok(); };
  SignatureCheck fail = [](const std::string&) { return Status(hv::New("codesign rejected x")); };
  // Takes the chain by value, so an edit changes a copy and linuxClosed stays intact for the later
  // rows.
  auto with = [](std::vector<chainNode> n, size_t i, auto fn) {
    fn(n[i]);
    return n;
  };
  // Root owns each node and nobody else may write, so this chain passes without a signature; its
  // row gives a null check to show that.
  std::vector<chainNode> linuxClosed = {Node("/opt/havelo/havelo", false, 0, 0755), Node("/opt/havelo", true, 0, 0755),
                                        Node("/opt", true, 0, 0755), Node("/", true, 0, 0755)};
  struct Case {
    const char* name;
    std::string os;
    std::vector<chainNode> nodes;
    SignatureCheck check;
    std::string want;  // "signed", "plain" or the error
  };
  // On linux one open node is final: the rows with the passing check are still refused. On darwin
  // an open node leads to the bundle rules, and without a folder ending in .app the message names
  // the executable, not the node that was open.
  const Case cases[] = {
      {"linux root-owned", "linux", linuxClosed, nullptr, "plain"},
      {"linux group-writable folder", "linux", with(linuxClosed, 1, [](chainNode& n) { n.mode |= 020; }), pass,
       "/opt/havelo is not root-owned and closed to other writers"},
      {"linux user-owned file", "linux", with(linuxClosed, 0, [&](chainNode& n) { n.uid = me; }), pass,
       "/opt/havelo/havelo is not root-owned and closed to other writers"},
      {"symbolic link", "linux", with(linuxClosed, 2, [](chainNode& n) { n.symlink = true; }), pass,
       "/opt is a symbolic link"},
      {"darwin signed bundle", "darwin", DarwinChain(me), pass, "signed"},
      {"darwin bundle without a check", "darwin", DarwinChain(me), nullptr,
       "/Applications/Havelo.app is not signed by the Havelo team"},
      {"darwin failing check", "darwin", DarwinChain(me), fail,
       "/Applications/Havelo.app is not signed by the Havelo team: codesign rejected x"},
      {"darwin group-writable inside", "darwin", with(DarwinChain(me), 2, [](chainNode& n) { n.mode |= 020; }), pass,
       "/Applications/Havelo.app/Contents is writable by group or others"},
      {"darwin setuid", "darwin", with(DarwinChain(me), 0, [](chainNode& n) { n.mode |= S_ISUID; }), pass,
       "/Applications/Havelo.app/Contents/MacOS/havelo is setuid or setgid"},
      {"darwin stranger's file", "darwin", with(DarwinChain(me), 0, [](chainNode& n) { n.uid = 777; }), pass,
       "/Applications/Havelo.app/Contents/MacOS/havelo is not owned by root or this user"},
      {"darwin open folder above", "darwin", with(DarwinChain(me), 4, [](chainNode& n) { n.mode = S_IFDIR | 0777; }),
       pass, "/Applications is not root-owned and closed to other writers"},
      {"darwin no bundle", "darwin", with(linuxClosed, 1, [&](chainNode& n) { n.uid = me; }), pass,
       "/opt/havelo/havelo is not root-owned and closed to other writers"},
  };
  for (const Case& c : cases) {
    auto r = acceptReleaseWalk(c.os, c.nodes, me, c.check);
    // A successful walk holds a bool, true for a signed bundle and false for a chain that needed
    // no signature.
    EXPECT_EQ(r ? (*r ? "signed" : "plain") : r.error().Message(), c.want) << c.name;
  }
}

// The darwin cases are judged by the text of the path, so those files need not exist. The linux
// cases look for app.asar on disk, hence the real folder.
TEST(InstallShape, PerSystem) {
  auto dir = *fs::MkdirTemp("", "hv-shape-");
  ASSERT_TRUE(fs::MkdirPrivate(dir + "/resources"));
  EXPECT_EQ(*InstallShape("darwin", "/A/Havelo.app/Contents/MacOS/havelo"), "/A/Havelo.app/Contents/Resources/app.asar");
  EXPECT_EQ(InstallShape("darwin", "/A/Havelo/Contents/MacOS/havelo").error().Message(),
            "/A/Havelo/Contents/MacOS/havelo is not Havelo.app's executable");
  // The name is tested before the disk is looked at, so this message appears although app.asar is
  // missing too.
  EXPECT_EQ(InstallShape("linux", dir + "/electron").error().Message(),
            dir + "/electron is not the Havelo app executable");
  EXPECT_EQ(InstallShape("linux", dir + "/havelo").error().Message(), dir + "/havelo has no resources/app.asar beside it");
  ASSERT_EQ(::symlink("/etc/hostname", (dir + "/resources/app.asar").c_str()), 0);
  // The link itself is examined, so it is refused whatever it points to.
  EXPECT_FALSE(InstallShape("linux", dir + "/havelo"));
  ASSERT_TRUE(fs::Remove(dir + "/resources/app.asar"));
  ASSERT_TRUE(fs::WriteFileAtomic(dir + "/resources/app.asar", "asar", 0644));
  EXPECT_EQ(*InstallShape("linux", dir + "/havelo"), dir + "/resources/app.asar");
  EXPECT_EQ(InstallShape("windows", "C:/havelo.exe").error().Message(), "no release pin on windows");
  (void)fs::RemoveAll(dir);
}

// Gives each test its own folder with a real executable file in it, since the pin works on
// descriptors, inodes and content.
class PinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = *fs::MkdirTemp("", "hv-pin-");
    app_ = dir_ + "/havelo";
    ASSERT_TRUE(fs::WriteFileAtomic(app_, "app v1", 0755));
  }
  void TearDown() override { (void)fs::RemoveAll(dir_); }
  // Opens a path and hands over the descriptor, in the place of a peer process's executable.
  Status MatchPath(Verifier& v, const std::string& path) {
    fs::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return v.matchExe(fd.Get());
  }
  std::string dir_, app_;
};

TEST_F(PinTest, PathsMustBeAbsoluteAndClean) {
  // Each of these fails before a file is opened. For example, /a/../havelo cleans to /havelo,
  // which differs from what was passed.
  for (std::string path : {"havelo", "/a/../havelo", "/a//havelo", ""}) {
    auto v = Verifier::New(path, false);
    ASSERT_FALSE(v) << path;
    EXPECT_EQ(v.error().Message(), Sprintf("%s: the app path %q is not an absolute clean path", kNot, path));
  }
}

// With the release check off, the content seen first is the only content accepted for the life of
// the Verifier; the file's identity may change.
TEST_F(PinTest, ContentChangesWithoutReleaseInstallation) {
  auto v = Verifier::New(app_, false);
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_TRUE(MatchPath(**v, app_));

  // A copy elsewhere is another file, whatever it holds.
  ASSERT_TRUE(fs::WriteFileAtomic(dir_ + "/copy", "app v1", 0755));
  // Device and inode are compared, not the hash, so equal bytes do not help.
  EXPECT_EQ(MatchPath(**v, dir_ + "/copy").error().Message(),
            kNot + ": the process runs a different executable than " + app_);

  // Touched, same content: hashed again and pinned anew.
  ASSERT_TRUE(fs::WriteFileAtomic(app_, "app v1", 0755));
  EXPECT_TRUE(MatchPath(**v, app_));

  // New content: refused until the daemon restarts.
  ASSERT_TRUE(fs::WriteFileAtomic(app_, "app v2", 0755));
  // Two rounds show that a refusal leaves the old pin in place. If the first one stored the new
  // hash, the second would pass.
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(MatchPath(**v, app_).error().Message(),
              kNot + ": the app executable changed since the host started");
  }
}

// Follows the signature cache through a first pin, an update with a new stamp, and an update the
// stamp does not reveal. The running count of checks shows which calls reached the signature
// check.
TEST_F(PinTest, SignedBundleChecksOncePerInstallation) {
  // The file that runs is real; the installation's chain and signature come
  // from fakes shaped as a bundle in /Applications.
  const std::string bundleExe = dir_ + "/Havelo.app/Contents/MacOS/havelo";
  ASSERT_TRUE(fs::MkdirPrivate(dir_ + "/Havelo.app/Contents/MacOS"));
  ASSERT_TRUE(fs::WriteFileAtomic(bundleExe, "app v1", 0755));
  int checks = 0;
  std::string bundleSeen;
  int64_t mtime = 1;
  Options opts;
  opts.os = "darwin";
  opts.uid = 501;
  // Answers for both the executable and app.asar, with only the first node's path and mtime
  // replaced. The stamp is built from these nodes, so it moves only when the test changes mtime,
  // whatever happens to the real file.
  opts.statChain = [&](const std::string& path) -> Result<std::vector<chainNode>> {
    auto chain = DarwinChain(501);
    chain[0].path = path;
    chain[0].mtime = mtime;
    return chain;
  };
  bool signatureGood = true;
  opts.bundleCheck = [&](const std::string& bundle) -> Status {
    checks++;
    bundleSeen = bundle;
    if (!signatureGood) return hv::New("codesign says no");
    return Ok();
  };
  auto v = Verifier::New(bundleExe, true, opts);
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(checks, 2);  // the executable's chain and app.asar's
  EXPECT_EQ(bundleSeen, "/Applications/Havelo.app");
  EXPECT_TRUE(MatchPath(**v, bundleExe));
  // The stamp is the same as at the first pin, so both chains are walked again but the signature
  // is taken from the cache.
  EXPECT_EQ(checks, 2);

  // New content in a signed bundle: accepted with a fresh signature check.
  mtime = 2;
  ASSERT_TRUE(fs::WriteFileAtomic(bundleExe, "app v2", 0755));
  EXPECT_TRUE(MatchPath(**v, bundleExe));
  // The new mtime changes the stamp, so both chains are checked again: 2 + 2 = 4. As a check ran
  // in this very call, the changed hash does not force another.
  EXPECT_EQ(checks, 4);

  // New content while the installation's stamp stays the same: the
  // cached signature does not vouch for it, a fresh check must.
  signatureGood = false;
  ASSERT_TRUE(fs::WriteFileAtomic(bundleExe, "app v3", 0755));
  Status refused = MatchPath(**v, bundleExe);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            kNot + ": the signed app changed and no longer matches the Havelo signature: "
                   "/Applications/Havelo.app is not signed by the Havelo team: codesign says no");
  // Only one more, not two: the forced run stops at the executable's chain and does not get to
  // app.asar's.
  EXPECT_EQ(checks, 5);
  signatureGood = true;
  // The refusal cleared the stored stamp and kept the old hash, so this call checks the signature
  // afresh and then pins the third content.
  EXPECT_TRUE(MatchPath(**v, bundleExe));
}

TEST(Codesign, RunsTheRequirementAndWatchesTheBundle) {
  auto dir = *fs::MkdirTemp("", "hv-codesign-");
  const std::string bundle = dir + "/Havelo.app";
  ASSERT_TRUE(fs::MkdirPrivate(bundle));
  proc::FakeRunner runner;
  runner.On("/usr/bin/codesign", {}, proc::FakeRunner::Ok(""));
  ASSERT_TRUE(verifyHaveloBundle(runner, bundle));
  auto calls = runner.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"--verify", "--strict", "--deep", "-R",
                                                     std::string("=") + settings::kCodeSignRequirement, bundle}));
  // The command must carry a deadline, as a signature check is run while a peer waits for its
  // answer.
  ASSERT_TRUE(calls[0].deadline);

  runner.Once("/usr/bin/codesign", {}, proc::FakeRunner::Exit(3, "invalid signature"));
  // A non-zero exit is a rejection, and the tool's own output is not part of the message.
  EXPECT_EQ(verifyHaveloBundle(runner, bundle).error().Message(), "codesign rejected " + bundle);

  runner.OnCall("/usr/bin/codesign", {}, [&](const proc::Command&) -> Result<proc::Output> {
    // The pause sets the folder's new mtime apart from the one read before the run, even where
    // file times advance in coarse ticks.
    std::this_thread::sleep_for(10ms);
    (void)fs::MkdirPrivate(bundle + "/new");  // the folder's times change
    return proc::FakeRunner::Ok("");
  });
  EXPECT_EQ(verifyHaveloBundle(runner, bundle).error().Message(), "bundle changed during the signature check");

  ASSERT_EQ(::symlink(bundle.c_str(), (dir + "/Link.app").c_str()), 0);
  // The link leads to a real bundle and is refused all the same, because the path is examined
  // without following it.
  EXPECT_EQ(verifyHaveloBundle(runner, dir + "/Link.app").error().Message(), "bundle is not a real directory");
  (void)fs::RemoveAll(dir);
}

TEST(Verify, MissingPidAndEndedProcess) {
  auto dir = *fs::MkdirTemp("", "hv-verify-");
  ASSERT_TRUE(fs::WriteFileAtomic(dir + "/havelo", "x", 0755));
  auto v = Verifier::New(dir + "/havelo", false);
  ASSERT_TRUE(v);
  // A pid of 0 stands for no report from the kernel and has its own message.
  EXPECT_EQ((*v)->Verify(-1, 0).error().Message(), kNot + ": the kernel did not report the peer process");
  // No such process: the first read fails.
  auto gone = (*v)->Verify(-1, 0x3ffffff0);
  ASSERT_FALSE(gone);
  // Only the kind of error is compared; the reason comes from whatever read of the process failed.
  EXPECT_TRUE(Is(gone.error(), ErrNotOwner));
  // This test program runs another executable.
  EXPECT_EQ((*v)->Verify(-1, ::getpid()).error().Message(),
            kNot + ": the process runs a different executable than " + dir + "/havelo");
  (void)fs::RemoveAll(dir);
}

}  // namespace
}  // namespace hv::agentd::ownerid
