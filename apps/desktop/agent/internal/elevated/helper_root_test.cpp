// The helper as root. The backup folder checks run on a folder of our own;
// the program itself runs in a mount namespace of its own, with a copy of
// /etc bound over /etc (renaming over a file that is itself a bind mount
// fails), a fresh tmpfs on /var/lib and, for the command runs, one on
// /usr/sbin holding the fake system programs.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "apps/desktop/agent/internal/elevated/helper.h"
#include "base/fmt/fmt.h"
#include "base/fs/fs.h"
#include "base/fs/mkdir.h"
#include "base/proc/proc.h"
#include "testing/support/mount_namespace.h"
#include "testing/support/temp_dir.h"

namespace hv::agentd::elevated {
namespace {

const std::string kNonce = "0123456789abcdef0123456789abcdef";

class BackupDir : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    ASSERT_EQ(::chmod(dir_.Path().c_str(), 0755), 0);
  }
  testsupport::TempDir dir_{"hv-backupdir"};
  std::string state_ = dir_.Join("lib/havelo-agent");
};

TEST_F(BackupDir, MadeLevelByLevelPrivate) {
  auto got = EnsureBackupDir(state_);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, state_ + "/backups");
  for (const std::string& p : {dir_.Join("lib"), state_, *got})
    EXPECT_EQ(fs::Lstat(p)->mode & 07777, 0700u) << p;
  ASSERT_TRUE(EnsureBackupDir(state_));  // again: all there
}

TEST_F(BackupDir, UnsafeLevelsAreRefusedAndNothingIsMadeThroughThem) {
  std::string elsewhere = dir_.Join("elsewhere");
  ASSERT_TRUE(fs::MkdirPrivate(elsewhere));
  ASSERT_TRUE(fs::MkdirPrivate(dir_.Join("lib")));
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string err;
  } cases[] = {
      {"state folder a link", [&] { ASSERT_EQ(::symlink(elsewhere.c_str(), state_.c_str()), 0); },
       "havelo-elevate: " + state_ + " is not a plain directory"},
      {"a level above a link to nothing",
       [&] { ASSERT_EQ(::symlink(dir_.Join("gone").c_str(), dir_.Join("lib2").c_str()), 0); }, ""},
      {"state folder group-writable",
       [&] {
         ASSERT_EQ(::mkdir(state_.c_str(), 0700), 0);
         ASSERT_EQ(::chmod(state_.c_str(), 0775), 0);
       },
       "havelo-elevate: " + state_ + " is writable by group or others"},
      {"state folder not root's",
       [&] {
         ASSERT_EQ(::mkdir(state_.c_str(), 0700), 0);
         ASSERT_EQ(::chown(state_.c_str(), 65534, 65534), 0);
       },
       "havelo-elevate: " + state_ + " is not owned by uid 0"},
      {"backups a file",
       [&] {
         ASSERT_EQ(::mkdir(state_.c_str(), 0700), 0);
         ASSERT_TRUE(fs::WriteFileAtomic(state_ + "/backups", "", 0600));
       },
       "havelo-elevate: " + state_ + "/backups is not a plain directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fs::RemoveAll(state_));
    c.arrange();
    std::string state = c.err.empty() ? dir_.Join("lib2/havelo-agent") : state_;
    auto got = EnsureBackupDir(state);
    ASSERT_FALSE(got);
    if (!c.err.empty())
      EXPECT_EQ(got.error().Message(), c.err);
    else
      EXPECT_EQ(got.error().Message(), "havelo-elevate: " + dir_.Join("lib2") + " is not a plain directory");
    EXPECT_TRUE(fs::ReadDirNames(elsewhere)->empty());
    EXPECT_FALSE(fs::Exists(dir_.Join("gone")));
  }
}

TEST_F(BackupDir, FoldersAboveOursAreTakenAsTheyResolve) {
  // As /var -> /private/var: our folders are made in the link's target.
  std::string real = dir_.Join("private/lib");
  ASSERT_TRUE(fs::MkdirAll(real, 0755));
  ASSERT_EQ(::symlink(dir_.Join("private").c_str(), dir_.Join("var").c_str()), 0);
  for (const char* name : {"lib", "new"}) {
    SCOPED_TRACE(name);
    std::string state = dir_.Join("var/" + std::string(name) + "/havelo-agent");
    auto got = EnsureBackupDir(state);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, state + "/backups");
    std::string made = dir_.Join("private/" + std::string(name) + "/havelo-agent");
    for (const std::string& p : {made, made + "/backups"}) {
      auto st = fs::Lstat(p);
      ASSERT_TRUE(st) << p;
      EXPECT_EQ(st->mode & (S_IFMT | 07777), S_IFDIR | 0700u) << p;
    }
  }
  // Our own folder stays refused as a link, also when reached through one.
  std::string elsewhere = dir_.Join("elsewhere");
  ASSERT_TRUE(fs::MkdirPrivate(elsewhere));
  ASSERT_TRUE(fs::RemoveAll(real + "/havelo-agent"));
  ASSERT_EQ(::symlink(elsewhere.c_str(), (real + "/havelo-agent").c_str()), 0);
  std::string state = dir_.Join("var/lib/havelo-agent");
  auto got = EnsureBackupDir(state);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "havelo-elevate: " + state + " is not a plain directory");
  EXPECT_TRUE(fs::ReadDirNames(elsewhere)->empty());
}

// ---- The program, in a mount namespace of its own --------------------------

struct Ran {
  std::string out, err;
  int status = -1;
};

class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testsupport::WhyNoMountNamespace()) GTEST_SKIP() << *why;
    ASSERT_EQ(::chmod(dir_.Path().c_str(), 0755), 0);
    // A copy any user may run, for the run as another user.
    auto bin = fs::ReadFile(HV_ELEVATE_BIN);
    ASSERT_TRUE(bin);
    ASSERT_TRUE(fs::WriteFileAtomic(helper_, *bin, 0755));
  }

  // Runs `body` under sh in a new mount namespace after the common set-up;
  // $T is our folder, $H the helper, $1... the given arguments.
  Ran InNamespace(const std::string& body, std::vector<std::string> args = {}, bool fakeSbin = false) {
    std::string script = std::string(testsupport::kPrivateMounts) +
                         "mkdir \"$T/etc\" && cp -a /etc/. \"$T/etc/\" && mount --bind \"$T/etc\" /etc\n"
                         "mount -t tmpfs -o mode=0755 tmpfs /var/lib\n";
    if (fakeSbin) script += "mount -t tmpfs -o mode=0755 tmpfs /usr/sbin\n";
    script += body;
    proc::Spec spec;
    spec.argv = testsupport::InMountNamespace(script, args);
    spec.program = spec.argv[0];
    spec.inheritEnv = true;
    spec.env = {"T=" + dir_.Path(), "H=" + helper_};
    auto [ctx, cancel] = rt::WithTimeout(rt::Background(), std::chrono::minutes(3));
    auto res = proc::Run(ctx, spec, "");
    cancel();
    if (!res) return {"", res.error().Message(), -1};
    return {res->stdOut, res->stdErr, res->state.ExitCode()};
  }

  static std::string Req(std::string id, std::string op, broker::Args args) {
    return *EncodeRequest({1, std::move(id), std::move(op), std::move(args), kNonce});
  }

  testsupport::TempDir dir_{"hv-elevate"};
  std::string helper_ = dir_.Join("havelo-elevate");
};

TEST_F(Program, ArgumentErrorsGoToStandardErrorWithStatus64) {
  auto res = proc::Run(rt::Background(),
                       proc::Spec{.program = helper_, .argv = {helper_, "--request", "x", "more"}}, "");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->state.ExitCode(), 64);
  EXPECT_EQ(res->stdOut, "");
  EXPECT_EQ(res->stdErr, "havelo-elevate: unexpected argument \"more\"\n");
}

TEST_F(Program, WriteThenRestore) {
  const std::string restoreJSON =
      R"({"v":1,"requestId":"r2","op":"file.restore","args":{"backupId":"%s","target":"hosts"},"nonce":")" +
      kNonce + R"("})";
  Ran r = InNamespace(
      "printf 'old\\n' > /etc/hosts; chmod 0640 /etc/hosts\n"
      "out=$(\"$H\" --request \"$1\"); echo \"$out\"\n"
      "id=$(printf %s \"$out\" | sed -n 's/.*\"backupId\":\"\\([^\"]*\\)\".*/\\1/p')\n"
      "cat /etc/hosts; stat -c '%a %u' /etc/hosts\n"
      "B=/var/lib/havelo-agent/backups\n"
      "stat -c '%n %a %u' /var/lib/havelo-agent $B $B/$id $B/$id/hosts | sed \"s/$id/ID/\"; cat "
      "$B/$id/hosts\n"
      "req=$(printf \"$2\" \"$id\" | base64 -w0 | tr '+/' '-_' | tr -d '=')\n"
      "\"$H\" --request \"$req\" | sed \"s/$id/ID/\"\n"
      "cat /etc/hosts; stat -c '%a' /etc/hosts\n",
      {Req("w1", "file.write_protected", {{"target", "hosts"}, {"contentB64", "MTI3LjAuMC4xIG5ldyA8aD4K"}}),
       restoreJSON});
  ASSERT_EQ(r.status, 0) << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"re("backupId":"(\d{8}-\d{6}-[0-9a-f]{12})")re")))
      << r.out;
  std::string id = m[1];
  EXPECT_EQ(r.out, R"({"v":1,"requestId":"w1","exitCode":0,"output":"written; backup )" + id +
                       R"(","extra":{"backupId":")" + id +
                       "\"}}\n"
                       "127.0.0.1 new <h>\n"
                       "640 0\n"
                       "/var/lib/havelo-agent 700 0\n"
                       "/var/lib/havelo-agent/backups 700 0\n"
                       "/var/lib/havelo-agent/backups/ID 700 0\n"
                       "/var/lib/havelo-agent/backups/ID/hosts 600 0\n"
                       "old\n"
                       R"({"v":1,"requestId":"r2","exitCode":0,"output":"restored from backup ID"})"
                       "\n"
                       "old\n"
                       "640\n");
}

TEST_F(Program, RefusalsBeforeAnythingIsWritten) {
  const std::string write = Req("w1", "file.write_protected", {{"target", "hosts"}, {"contentB64", "eA=="}});
  struct Case {
    std::string name, body, want;
  } cases[] = {
      {"hosts a symlink",
       "rm /etc/hosts; ln -s \"$T/elsewhere\" /etc/hosts\n\"$H\" --request \"$1\"\n"
       "ls -A /var/lib/havelo-agent/backups; test ! -e \"$T/elsewhere\" && echo untouched\n",
       R"({"v":1,"requestId":"w1","exitCode":1,"output":"","error":"elevated: /etc/hosts is a symlink; refusing to write through it"})"
       "\nuntouched\n"},
      {"state folder a symlink",
       "mkdir \"$T/elsewhere\"; ln -s \"$T/elsewhere\" /var/lib/havelo-agent\n\"$H\" --request \"$1\"\n"
       "ls -A \"$T/elsewhere\"; cat /etc/hosts | md5sum | cmp -s - \"$T/sum\" && echo untouched\n",
       R"({"v":1,"requestId":"w1","exitCode":73,"output":"","error":"havelo-elevate: /var/lib/havelo-agent is not a plain directory"})"
       "\nuntouched\n"},
      {"state folder group-writable",
       "mkdir -m 0775 /var/lib/havelo-agent\n\"$H\" --request \"$1\"\n"
       "ls -A /var/lib/havelo-agent; cat /etc/hosts | md5sum | cmp -s - \"$T/sum\" && echo untouched\n",
       R"({"v":1,"requestId":"w1","exitCode":73,"output":"","error":"havelo-elevate: /var/lib/havelo-agent is writable by group or others"})"
       "\nuntouched\n"},
      {"not root",
       "setpriv --reuid=65534 --regid=65534 --clear-groups \"$H\" --request \"$1\"\n"
       "ls -A /var/lib\n",
       R"({"v":1,"requestId":"w1","exitCode":77,"output":"","error":"havelo-elevate is not running with administrator rights"})"
       "\n"},
      {"undecodable", "\"$H\" --request \"$1=\"\nls -A /var/lib\n",
       R"({"v":1,"requestId":"","exitCode":64,"output":"","error":"elevated: request is not base64url"})"
       "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ran r = InNamespace("md5sum < /etc/hosts > \"$T/sum\"\n" + c.body, {write});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.want);
    ASSERT_TRUE(fs::RemoveAll(dir_.Join("etc")));
    ASSERT_TRUE(fs::RemoveAll(dir_.Join("elsewhere")));
  }
}

TEST_F(Program, CommandsRunFromRootOwnedSystemFolders) {
  std::string seq;  // what the 100000-byte fake prints
  for (int i = 1; i <= 10000; ++i)
    seq += std::string(9 - std::to_string(i).size(), '0') + std::to_string(i) + "\n";
  const std::string service = Req("s1", "service.control", {{"service", "ssh"}, {"action", "restart"}});
  // Each fake is written by a heredoc into the tmpfs on /usr/sbin.
  auto fake = [](const std::string& name, const std::string& mode, const std::string& text) {
    return "cat > /usr/sbin/" + name + " <<'EOF'\n#!/bin/sh\n" + text + "EOF\nchmod " + mode + " /usr/sbin/" +
           name + "\n";
  };
  struct Case {
    std::string name, fake, request, want;
  } cases[] = {
      {"group-writable first hit", fake("systemctl", "0775", "echo fake\n"), service,
       R"({"v":1,"requestId":"s1","exitCode":69,"output":"","error":"elevated: /usr/sbin/systemctl is writable by group or others"})"},
      {"second line unresolvable",
       fake("udevadm", "0755", "echo \"ran $1\"\ntouch /var/lib/ran-$1\nchmod 0775 \"$0\"\n"),
       Req("d1", "device.rescan", {}),
       R"({"v":1,"requestId":"d1","exitCode":69,"output":"","error":"elevated: /usr/sbin/udevadm is writable by group or others"})"
       "\nran-trigger"},
      {"long output keeps its tail",
       fake("systemctl", "0755", "awk 'BEGIN{for(i=1;i<=10000;i++) printf \"%09d\\n\", i}'\n"), service,
       R"({"v":1,"requestId":"s1","exitCode":0,"output":")" +
           std::regex_replace(seq.substr(seq.size() - kMaxOutput), std::regex("\n"), "\\n") + "\"}"},
      {"bearer token redacted",
       fake("systemctl", "0755", "echo \"GET / Bearer abcdefghijklmnopqrstuvwxyz0123456789\"\nexit 4\n"),
       service, R"({"v":1,"requestId":"s1","exitCode":4,"output":"GET / Bearer [REDACTED]\n"})"},
      {"shell with both streams", "",
       Req("a1", "command.run_as_admin", {{"command", "echo o; echo e >&2; exit 3"}}),
       R"({"v":1,"requestId":"a1","exitCode":3,"output":"o\ne\n"})"},
      {"not installed", "",
       Req("f1", "firewall.allow_port", {{"port", "22"}, {"protocol", "tcp"}, {"backend", "ufw"}}),
       R"({"v":1,"requestId":"f1","exitCode":69,"output":"","error":"elevated: ufw is not installed in a system directory"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ran r =
        InNamespace(c.fake + "\"$H\" --request \"$1\"\nls /var/lib | grep ran- || true\n", {c.request}, true);
    EXPECT_EQ(r.status, 0) << r.err;
    std::string out = r.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    EXPECT_EQ(out, c.want);
  }
}

TEST_F(Program, FoldersAboveTheStateFolderMayBeLinks) {
  // As where /var links to /private/var.
  Ran r = InNamespace(
      "mount -t tmpfs -o mode=0755 tmpfs /var; mkdir -m 0755 /var/private; ln -s private /var/lib\n"
      "\"$H\" --request \"$1\"\n"
      "stat -c '%n %F %a %u' /var/private/havelo-agent /var/private/havelo-agent/backups\n",
      {Req("a1", "command.run_as_admin", {{"command", "echo ran"}})});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, R"({"v":1,"requestId":"a1","exitCode":0,"output":"ran\n"})"
                   "\n"
                   "/var/private/havelo-agent directory 700 0\n"
                   "/var/private/havelo-agent/backups directory 700 0\n");
}

TEST_F(Program, ACommandRunsToItsEndWhenNobodyReadsTheAnswer) {
  // The reader leaves once the command has begun; the command finishes
  // only after that, and the helper still ends cleanly.
  Ran r = InNamespace(
      "{ timeout 120 \"$H\" --request \"$1\" 2>/var/lib/err; echo $? >/var/lib/status; } |\n"
      "  { while [ ! -e /var/lib/started ]; do sleep 0.05; done; exec 0<&-; touch /var/lib/left; }\n"
      "cat /var/lib/status /var/lib/err; ls /var/lib\n",
      {Req("a1", "command.run_as_admin",
           {{"command",
             "touch /var/lib/started; while [ ! -e /var/lib/left ]; do sleep 0.05; done; "
             "touch /var/lib/marker"}})});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "0\nerr\nhavelo-agent\nleft\nmarker\nstarted\nstatus\n");
}

TEST_F(Program, SignalsFromTheCallersTerminalNeitherEndNorStopIt) {
  // The command starts, the four signals a terminal sends reach the
  // helper, and only then may the command end. The helper starts with
  // default actions (a shell's background job would ignore SIGINT and
  // SIGQUIT); the command's own shells show that it got them back: each
  // ends itself (the command's shell names the hangup).
  Ran r = InNamespace(
      "env --default-signal \"$H\" --request \"$1\" >/var/lib/answer & h=$!\n"
      "while [ ! -e /var/lib/started ]; do sleep 0.05; done\n"
      "for s in HUP INT QUIT TSTP; do kill -s $s $h; done\n"
      "touch /var/lib/go; wait $h; echo \"exit $?\"; cat /var/lib/answer\n",
      {Req("a1", "command.run_as_admin",
           {{"command",
             "touch /var/lib/started; while [ ! -e /var/lib/go ]; do sleep 0.05; done; "
             "for s in HUP INT; do sh -c \"kill -s $s \\$\\$; echo $s ignored\"; done; echo done"}})});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "exit 0\n"
            R"({"v":1,"requestId":"a1","exitCode":0,"output":"Hangup\ndone\n"})"
            "\n");
}

// SIGTERM ends the helper's run as its time limit would, and the helper
// still answers: the command's whole group is ended (SIGTERM, then SIGKILL
// for what ignores it), the operation's later command lines do not run,
// and the answer is that of a command ended by a signal, with the output
// so far. A SIGTERM that comes before the command starts (here, before
// the program does, kept blocked until it takes it) ends the run the same
// way. The first line of "device.rescan" leaves a member of its group
// that ignores SIGTERM and holds the output pipe; its second line would
// note that it ran.
TEST_F(Program, SIGTERMEndsTheCommandsGroupAndStillAnswers) {
  const std::string noted = dir_.Join("noted");
  const std::string udevadm = Sprintf(R"(cat > /usr/sbin/udevadm <<'EOF'
#!/bin/sh
echo "ran $1"
if [ "$1" = settle ]; then touch %s/settled; exit 0; fi
(trap '' TERM; echo $$ > %s/group; exec sleep 300) &
wait
EOF
chmod 0755 /usr/sbin/udevadm
)",
                                      noted, noted);
  auto answer = [](const std::string& output) {
    return "exit 0\n"
           R"({"v":1,"requestId":"d1","exitCode":-1,"output":")" +
           output + "\"}\n";
  };
  struct Case {
    std::string name, run;
    std::vector<std::string> outputs;  // what the answer may hold
  } cases[] = {
      {"while its command runs",
       "\"$H\" --request \"$1\" >/var/lib/answer & h=$!\n"
       "while [ ! -e \"$T/noted/group\" ]; do sleep 0.05; done\n"
       "kill -s TERM $h; wait $h && s=0 || s=$?; echo \"exit $s\"\n",
       {"ran trigger\\n"}},
      // The command may have begun before the signal was taken in.
      {"before its command starts",
       "env --block-signal=TERM sh -c 'kill -s TERM $$; exec \"$0\" --request \"$1\"' \"$H\" \"$1\" "
       ">/var/lib/answer && s=0 || s=$?; echo \"exit $s\"\n",
       {"", "ran trigger\\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fs::RemoveAll(dir_.Join("etc")));
    ASSERT_TRUE(fs::RemoveAll(noted));
    ASSERT_TRUE(fs::MkdirPrivate(noted));
    Ran r = InNamespace(udevadm + c.run + "cat /var/lib/answer\n", {Req("d1", "device.rescan", {})}, true);
    ASSERT_EQ(r.status, 0) << r.err;
    bool known = false;
    for (const std::string& output : c.outputs) known = known || r.out == answer(output);
    EXPECT_TRUE(known) << r.out;
    EXPECT_FALSE(fs::Exists(noted + "/settled"));
    auto group = fs::ReadFile(noted + "/group");
    if (!group) continue;  // it never started
    for (const proc::ProcStat& p : proc::ProcessTable()) {
      EXPECT_FALSE(p.pgrp == std::stoi(*group) && !p.Ended())
          << "process " << p.pid << " of the command is left";
    }
  }
}

}  // namespace
}  // namespace hv::agentd::elevated
