/*
 * Tests the macOS elevation path from text to process: quoting, the shell command and the
 * AppleScript around it, the helper's JSON reply, the reading of osascript's exits, and child
 * processes under a context. The golden tests spell the scripts out in full, so a changed
 * character in what would run with administrator rights fails here. The osascript tests use a fake
 * runner and show no prompt, while the realExec tests start /bin/sh for real.
 */
#include "apps/desktop/agent/internal/elevate/elevate.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "apps/desktop/agent/internal/broker/pin.h"
#include "base/fs/fs.h"
#include "base/proc/fake_runner.h"
#include "config/settings.h"
#include "testing/support/temp_dir.h"

namespace hv::agentd::elevate {
namespace {

const std::string kNonce = "0123456789abcdef0123456789abcdef";
// Upper case on purpose: the golden script carries this pin in lower case, because shasum prints
// lower case and the shell compares the two as text.
const std::string kUpperPin = "ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789";
// Holds a space, a single quote, double quotes and a backslash, which shell and AppleScript
// quoting treat differently.
const std::string kOddHelper = R"(/Applications/It's "Havelo"\x/havelo-elevate)";

AppleScript Elevator(std::string helper, std::shared_ptr<proc::Runner> exec = nullptr) {
  AppleScript e;
  e.helper = std::move(helper);
  e.exec = std::move(exec);
  return e;
}

broker::HelperRequest ServiceRestart(std::string id = "cmd-1") {
  return {1, std::move(id), "service.control", {{"action", "restart"}, {"service", "ssh"}}, kNonce};
}

// The helper is copied into a fresh private folder, and the copy is both hashed and run, so a
// change to the original after the copy has no effect on what runs. Exit 86 marks a failure before
// the helper started, and the Run test depends on that number.
TEST(PinnedShell, DigestFormGolden) {
  auto shell = PinnedShell("/private/var/tmp", kOddHelper, kUpperPin, "eyJ2IjoxfQ");
  ASSERT_TRUE(shell) << shell.error().Message();
  // The quote in It's closes the string, adds an escaped quote and opens it again, while the
  // double quotes and the backslash stand as they are. "${s%% *}" cuts shasum's line at its first
  // space and leaves the digest. The helper runs as a child: starting it with exec would skip the
  // EXIT trap that removes the folder.
  EXPECT_EQ(
      *shell,
      R"x(umask 077; d=$(/usr/bin/mktemp -d '/private/var/tmp/havelo-elevate.XXXXXXXX') || exit 86; )x"
      R"x(trap '/bin/rm -rf "$d"' EXIT; )x"
      R"x(/bin/cp '/Applications/It'\''s "Havelo"\x/havelo-elevate' "$d/havelo-elevate" || exit 86; )x"
      R"x(s=$(/usr/bin/shasum -a 256 "$d/havelo-elevate") || exit 86; )x"
      R"x(if [ "${s%% *}" != 'abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789' ]; )x"
      R"x(then echo 'havelo: the elevation helper does not match this build' >&2; exit 86; fi; )x"
      R"x(/bin/chmod 0700 "$d/havelo-elevate" || exit 86; "$d/havelo-elevate" --request 'eyJ2IjoxfQ')x");
}

TEST(PinnedShell, CodeSigningFormGolden) {
  auto shell =
      PinnedShell("/private/var/tmp", "/Applications/Havelo.app/havelo-elevate", settings::kHelperPin, "e30");
  ASSERT_TRUE(shell) << shell.error().Message();
  // Here codesign judges the copy, and no digest is taken. The leading = tells codesign that the
  // requirement follows as text and is not the name of a file. The braces tie the message and exit
  // 86 together, so both happen only when codesign fails.
  EXPECT_EQ(
      *shell,
      std::string(
          R"x(umask 077; d=$(/usr/bin/mktemp -d '/private/var/tmp/havelo-elevate.XXXXXXXX') || exit 86; )x"
          R"x(trap '/bin/rm -rf "$d"' EXIT; )x"
          R"x(/bin/cp '/Applications/Havelo.app/havelo-elevate' "$d/havelo-elevate" || exit 86; )x"
          R"x(/usr/bin/codesign --verify --strict -R '=)x") +
          settings::kHelperRequirement +
          R"x(' "$d/havelo-elevate" || { echo 'havelo: the elevation helper does not match this build' >&2; )x"
          R"x(exit 86; }; /bin/chmod 0700 "$d/havelo-elevate" || exit 86; "$d/havelo-elevate" --request 'e30')x");
}

// A digest pin needs 64 hexadecimal digits, so 63 digits fail, and so do 63 digits and a g. A
// code-signing pin other than the configured one is refused with the same message. The path cases
// use a valid digest, so that only the path can be at fault.
TEST(PinnedShell, Refusals) {
  const std::string digest(64, 'a');
  struct Case {
    std::string name, parent, helper, pin, err;
  } cases[] = {
      {"empty pin", "/tmp", "/h", "", "elevate: invalid helper pin"},
      {"63 digits", "/tmp", "/h", std::string(63, 'a'), "elevate: invalid helper pin"},
      {"not hexadecimal", "/tmp", "/h", std::string(63, 'a') + "g", "elevate: invalid helper pin"},
      {"another code-signing pin", "/tmp", "/h", "codesign:ABCDEFGHIJ:app.havelo.desktop.elevate-helper",
       "elevate: invalid helper pin"},
      {"relative helper", "/tmp", "havelo-elevate", digest,
       "elevate: helper and temporary folder must be absolute paths"},
      {"relative parent", "tmp", "/h", digest, "elevate: helper and temporary folder must be absolute paths"},
      {"no helper", "/tmp", "", digest, "elevate: helper and temporary folder must be absolute paths"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto shell = PinnedShell(c.parent, c.helper, c.pin, "e30");
    ASSERT_FALSE(shell);
    EXPECT_EQ(shell.error().Message(), c.err);
  }
}

TEST(AppleScriptText, ScriptsAndPrompt) {
  // AppleScript strings escape the backslash and the double quote, leave the single quote alone
  // and keep a newline as it is. Shell quoting is the reverse: only the single quote needs work.
  EXPECT_EQ(AppleScriptString(R"(a\b"c'd)"), R"("a\\b\"c'd")");
  EXPECT_EQ(AppleScriptString("line\nbreak"), "\"line\nbreak\"");
  EXPECT_EQ(ShellQuote("it's"), R"('it'\''s')");

  // The shell command sits inside an AppleScript string and gets a second layer of escaping: "a\b"
  // with its quotes becomes \"a\\b\".
  EXPECT_EQ(
      AppleScript::ScriptPinned(R"(echo "a\b")", R"(Havelo: "x"\y)"),
      R"(do shell script "echo \"a\\b\"" with prompt "Havelo: \"x\"\\y" with administrator privileges)");
  AppleScript e = Elevator(kOddHelper);
  // In this form AppleScript's own "quoted form of" does the shell quoting when the script runs,
  // so the path is escaped for AppleScript only and the quote in It's stays bare.
  EXPECT_EQ(
      e.Script("eyJ2IjoxfQ", "Havelo: go"),
      R"(do shell script (quoted form of "/Applications/It's \"Havelo\"\\x/havelo-elevate") & " --request " & )"
      R"((quoted form of "eyJ2IjoxfQ") with prompt "Havelo: go" with administrator privileges)");

  EXPECT_EQ(prompt(ServiceRestart()), R"(Havelo: restart the system service "ssh")");
  // An unknown operation gets a general sentence, and its raw name does not appear in the prompt.
  EXPECT_EQ(prompt({1, "c", "no.such.op", {}, kNonce}),
            "Havelo needs administrator rights to run an operation an agent asked for, which you allowed.");
}

// An error text changes a reported success. Exit 0 with output " out " and error "broke " gives
// status 1 and "out \nbroke": the two are joined by a newline and only the outer ends are trimmed.
// A status that is already a failure, such as 77, is kept.
TEST(ParseResponse, Table) {
  struct Case {
    std::string name, output;
    int exitCode;
    std::string text;
    // What the helper puts under "extra", such as backupId, reaches the outcome. An unknown key
    // such as "later" is ignored, and keys match in any letter case.
    broker::Args extra;
    std::string err;  // empty: accepted
  } cases[] = {
      {"plain", R"({"v":1,"requestId":"c1","exitCode":0,"output":"done"})", 0, "done", {}, ""},
      {"blank lines around, keys in another case, unknown keys",
       "\n\n  {\"V\":1,\"REQUESTID\":\"c1\",\"exitcode\":0,\"output\":\"written; backup b1\","
       "\"extra\":{\"backupId\":\"b1\"},\"later\":true}\r\n\n",
       0,
       "written; backup b1",
       {{"backupId", "b1"}},
       ""},
      {"a failed command keeps its status",
       R"({"requestId":"c1","exitCode":3,"output":"no such service"})",
       3,
       "no such service",
       {},
       ""},
      {"an error on success becomes 1",
       R"({"requestId":"c1","exitCode":0,"output":" out ","error":"broke "})",
       1,
       "out \nbroke",
       {},
       ""},
      {"an error keeps a failed status",
       R"({"requestId":"c1","exitCode":77,"error":"not root"})",
       77,
       "not root",
       {},
       ""},
      {"two objects",
       R"({"requestId":"c1","exitCode":0}{"requestId":"c1","exitCode":0})",
       0,
       "",
       {},
       "elevate: helper gave no readable result: invalid character '{' after top-level value"},
      {"nothing", "  \n", 0, "", {}, "elevate: helper gave no readable result: unexpected end of JSON input"},
      {"another request",
       R"({"requestId":"c2","exitCode":0})",
       0,
       "",
       {},
       R"(elevate: helper answered request "c2", expected "c1")"},
      {"an undecoded request",
       R"({"v":1,"requestId":"","exitCode":64,"error":"elevated: malformed request"})",
       0,
       "",
       {},
       R"(elevate: helper answered request "", expected "c1")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The expected request is c1 throughout. A reply with another id is refused even if it reports
    // a failure of its own, as the one with an empty id and status 64 does.
    auto out = parseResponse(c.output, "c1");
    if (!c.err.empty()) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(out->exitCode, c.exitCode);
    EXPECT_EQ(out->output, c.text);
    EXPECT_EQ(out->extra, c.extra);
    // A command that failed was still allowed to run, so it is not declined. That flag belongs to
    // a cancelled prompt.
    EXPECT_FALSE(out->declined);
  }
}

// osascript exits with 1 for quite different endings, so the number in parentheses at the end of
// its error text has to tell them apart. -128 is a cancelled prompt and gives a declined outcome
// without error, 86 comes from the shell script and gives the pin error, and 64 stays a general
// error that quotes the text.
TEST(Run, ReadsWhatOsascriptAnswered) {
  const std::string ok = R"({"v":1,"requestId":"cmd-1","exitCode":0,"output":"restarted"})";
  struct Case {
    std::string name;
    Result<proc::Output> answer;
    std::string err;  // empty: an outcome
    bool declined;
    bool pinError;
  } cases[] = {
      {"the helper's answer", proc::FakeRunner::Ok(ok + "\n"), "", false, false},
      {"cancelled prompt", proc::FakeRunner::Exit(1, "0:1: execution error: User canceled. (-128)\n"), "",
       true, false},
      {"the shell failed before the helper",
       proc::FakeRunner::Exit(
           1, "0:1: execution error: havelo: the elevation helper does not match this build (86)"),
       "the elevation helper on disk is not the one this Havelo build shipped with", false, true},
      {"the helper refused its command line",
       proc::FakeRunner::Exit(1, "0:1: execution error: havelo-elevate: unexpected argument \"x\" (64)\n"),
       R"(elevate: osascript exited 1: 0:1: execution error: havelo-elevate: unexpected argument "x" (64))",
       false, false},
      {"stopped while the prompt was up",
       Errorf("%w (%s: %v)", ErrKilled, "/usr/bin/osascript", Error(rt::Canceled)),
       "elevate: the macOS administrator prompt was stopped; if it had already been answered the operation "
       "may have "
       "run and its result is lost (elevate: killed when the request was stopped (/usr/bin/osascript: "
       "context "
       "canceled))",
       false, false},
      {"could not start", hv::New("fork/exec /usr/bin/osascript: no such file or directory"),
       "elevate: osascript: fork/exec /usr/bin/osascript: no such file or directory", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto runner = std::make_shared<proc::FakeRunner>();
    runner->On(kOsascript, {}, c.answer);
    AppleScript e = Elevator("/Applications/Havelo.app/havelo-elevate", runner);
    auto out = e.RunPinned(rt::Background(), ServiceRestart(), std::string(64, 'a'));
    auto calls = runner->CallsTo(kOsascript);
    // One run for each request, also after a failure: a retry would show the person a second
    // prompt.
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(calls[0].args.size(), 2u);
    EXPECT_EQ(calls[0].args[0], "-e");
    // Only the two ends of the script are compared; the golden tests cover the shell text between
    // them.
    EXPECT_TRUE(
        calls[0].args[1].starts_with("do shell script \"umask 077; d=$(/usr/bin/mktemp -d "
                                     "'/private/var/tmp/havelo-elevate.XXXXXXXX')"))
        << calls[0].args[1];
    EXPECT_TRUE(calls[0].args[1].ends_with(
        R"(" with prompt "Havelo: restart the system service \"ssh\"" with administrator privileges)"));
    if (!c.err.empty()) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().Message(), c.err);
      // Checked for each error case, so a general failure must not pass for a helper mismatch
      // either.
      EXPECT_EQ(IsExactly(out.error(), broker::ErrHelperMismatch), c.pinError);
      continue;
    }
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(out->declined, c.declined);
    if (!c.declined) {
      EXPECT_EQ(out->output, "restarted");
    }
  }
}

// Four attempts that must all fail before the runner is used, so that nobody is prompted for a
// request that could not run.
TEST(Run, RefusalsBeforeOsascript) {
  auto runner = std::make_shared<proc::FakeRunner>();
  AppleScript e = Elevator("/Applications/Havelo.app/havelo-elevate", runner);
  // 30000 characters of content take the request over the size limit, and both RunPinned and Run
  // refuse it.
  broker::HelperRequest big{
      1, "c", "file.write_protected", {{"target", "hosts"}, {"contentB64", std::string(30000, 'A')}}, kNonce};
  auto out = e.RunPinned(rt::Background(), big, std::string(64, 'a'));
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().Message().starts_with("elevated: request too large (")) << out.error().Message();
  EXPECT_FALSE(e.Run(rt::Background(), big));
  // This request is small enough, so the bad pin is what stops it, and PinnedShell's message
  // arrives unchanged. The relative folder set next does the same with a valid pin.
  EXPECT_EQ(e.RunPinned(rt::Background(), ServiceRestart(), "not a pin").error().Message(),
            "elevate: invalid helper pin");
  e.tmpParent = "var/tmp";
  EXPECT_EQ(e.RunPinned(rt::Background(), ServiceRestart(), std::string(64, 'a')).error().Message(),
            "elevate: helper and temporary folder must be absolute paths");
  EXPECT_TRUE(runner->Calls().empty());
}

TEST(RealExec, Cases) {
  // Exits, also with a failure status, are answers without error.
  auto out = realExec(rt::Background(), "/bin/sh", {"-c", "echo out; echo err >&2; exit 3"});
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->stdOut, "out\n");
  EXPECT_EQ(out->stdErr, "err\n");
  EXPECT_EQ(out->exitCode, 3);

  // A signal that was not ours: -1 without error.
  out = realExec(rt::Background(), "/bin/sh", {"-c", "kill -9 $$"});
  ASSERT_TRUE(out) << out.error().Message();
  // The shell killed itself through $$, its own process id. There is no exit status to report
  // then, and -1 marks that.
  EXPECT_EQ(out->exitCode, -1);

  // A program that cannot start.
  out = realExec(rt::Background(), "/nonexistent/osascript", {});
  ASSERT_FALSE(out);
  // ErrKilled is kept for a program stopped through the context; this one did not run at all.
  EXPECT_FALSE(Is(out.error(), ErrKilled));

  // A context that ended before the start.
  auto [done, cancel] = rt::WithCancel(rt::Background());
  // Cancelled before the call, so the shell must not start. The message says that it was not
  // started, and the error still wraps rt::Canceled for callers that test for it.
  cancel();
  out = realExec(done, "/bin/sh", {"-c", "exit 0"});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "elevate: /bin/sh was not started: context canceled");
  EXPECT_TRUE(Is(out.error(), rt::Canceled));
}

TEST(RealExec, StoppedByTheContext) {
  testsupport::TempDir dir("hv-realexec");
  // The child creates this file after setting its trap. Cancelling earlier could kill the shell
  // before it is able to answer the signal.
  const std::string started = dir.Join("started");
  // Killed by the context: ErrKilled with the program and the cause.
  {
    auto [ctx, cancel] = rt::WithTimeout(rt::Background(), std::chrono::milliseconds(200));
    // exec replaces the shell with sleep, so the signal reaches the sleeping process itself and no
    // child is left behind with the output pipes open. The limit of 200 ms is far below the 60 s
    // of sleep, so the child must have been stopped.
    auto out = realExec(ctx, "/bin/sh", {"-c", "exec sleep 60"});
    cancel();
    ASSERT_FALSE(out);
    EXPECT_TRUE(Is(out.error(), ErrKilled));
    EXPECT_EQ(out.error().Message(),
              "elevate: killed when the request was stopped (/bin/sh: context deadline exceeded)");
  }
  // A process that answers the stop by exiting: its exit beats the ended
  // context.
  {
    auto [ctx, cancel] = rt::WithCancel(rt::Background());
    // Needs a thread of its own, because realExec blocks this one. It looks for the file up to
    // 3000 times at 10 ms, about 30 s, and then cancels in either case, so a child that did not
    // get that far cannot hang the test.
    std::thread stopper([&, cancel = cancel] {
      for (int i = 0; i < 3000 && !fs::Exists(started); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      cancel();
    });
    // A shell runs its trap once the command in the foreground has ended, so sleeps of 0.05 s keep
    // the answer to the signal quick.
    auto out = realExec(
        ctx, "/bin/sh",
        {"-c", "trap 'echo late; exit 7' TERM; : > '" + started + "'; while :; do sleep 0.05; done"});
    stopper.join();
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(out->exitCode, 7);
    EXPECT_EQ(out->stdOut, "late\n");
  }
}

TEST(Available, Reasons) {
  testsupport::TempDir dir("hv-avail");
  const std::string helper = dir.Join("havelo-elevate");
  ASSERT_TRUE(fs::WriteFileAtomic(helper, "x", 0755));

  // No helper path at all has a reason of its own, apart from that of a helper which is missing or
  // unprotected.
  EXPECT_EQ(AppleScript{}.Available(),
            std::make_pair(false, std::string("this Havelo install has no elevation helper")));
  // The file exists with mode 0755 and is still refused: being there and executable is not enough.
  EXPECT_EQ(Elevator(helper).Available(),
            std::make_pair(false,
                           "the Havelo elevation helper is missing or not protected: move Havelo into "
                           "/Applications to use elevation (it is at " +
                               helper + ")"));
  // 0775 adds the write bit for the group and 0757 the one for others. Either alone is enough for
  // the refusal.
  ASSERT_EQ(::chmod(helper.c_str(), 0775), 0);
  EXPECT_EQ(rootOwnedOrBundle(helper).error().Message(), helper + " is writable by group or others");
  ASSERT_EQ(::chmod(helper.c_str(), 0757), 0);
  EXPECT_EQ(rootOwnedOrBundle(helper).error().Message(), helper + " is writable by group or others");
  EXPECT_EQ(rootOwnedOrBundle(dir.Join("gone")).error().Message(),
            "stat " + dir.Join("gone") + ": no such file or directory");
  AppleScript bundled = Elevator("/Applications/Havelo.app/x");
  // Replaces the check of the file, so the path need not exist on the machine that runs the test.
  bundled.exists = [](const std::string&) { return Ok(); };
  EXPECT_EQ(bundled.Available(), std::make_pair(true, std::string()));
}

}  // namespace
}  // namespace hv::agentd::elevate
