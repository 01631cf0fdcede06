#include "base/proc/runner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/proc/fake_runner.h"
#include "base/rt/context.h"

namespace hv::proc {
namespace {

using namespace std::chrono_literals;

TEST(ExecRunner, RunsAProgramToItsEnd) {
  ExecRunner runner;
  auto out = runner.Run(rt::Background(),
                        Command{"/bin/sh", {"-c", "tr a-z A-Z; echo warn >&2; exit 2"}, "abc"});
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_EQ(out->stdOut, "ABC");
  EXPECT_EQ(out->stdErr, "warn\n");
  EXPECT_EQ(out->exitCode, 2);
  EXPECT_EQ(out->status, "exit status 2");

  // A name is looked up in $PATH.
  out = runner.Run(rt::Background(), Command{"sh", {"-c", "echo $0"}});
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_EQ(out->stdOut, "sh\n");
}

TEST(ExecRunner, Failures) {
  RunLimits limits;
  limits.maxStdout = 100;
  limits.grace = 100ms;
  ExecRunner runner(limits);

  auto missing = runner.Run(rt::Background(), Command{"hv-no-such-program"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(),
            R"(exec: "hv-no-such-program": executable file not found in $PATH)");

  // The deadline falls after the start (a deadline already past starts
  // nothing, and says so without the program's name).
  auto t0 = std::chrono::steady_clock::now();
  auto late = runner.Run(rt::Background(),
                         Command{"/bin/sh", {"-c", "sleep 100"}, "", std::chrono::steady_clock::now() + 2s});
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(Is(late.error(), rt::DeadlineExceeded)) << late.error().Message();
  EXPECT_EQ(late.error().Message(), "/bin/sh: context deadline exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 50s);  // not the 100 s of the sleep

  auto big = runner.Run(rt::Background(), Command{"/bin/sh", {"-c", "head -c 101 /dev/zero"}});
  ASSERT_FALSE(big.has_value());
  EXPECT_TRUE(Is(big.error(), ErrOutputTooLarge)) << big.error().Message();

  auto exact = runner.Run(rt::Background(), Command{"/bin/sh", {"-c", "head -c 100 /dev/zero"}});
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->stdOut.size(), 100u);
}

TEST(FakeRunner, AnswersFromItsScript) {
  const Sentinel boom{"boom"};
  FakeRunner fake;
  fake.On("sw_vers", {}, FakeRunner::Ok("14.1\n"))
      .On("launchctl", {"print"}, FakeRunner::Exit(113, "not found"))
      .On("launchctl", {"print", "gui/501/x"}, FakeRunner::Ok("state = running"))
      .Once("launchctl", {"print"}, Error(boom))
      .OnCall("pbcopy", {}, [](const Command& c) { return Result<Output>(FakeRunner::Ok(c.stdIn)); })
      .Default(FakeRunner::Exit(1, "unexpected"));

  struct Step {
    Command cmd;
    std::string wantOut;
    int wantCode;
    bool wantErr;
  };
  const Step steps[] = {
      {{"sw_vers", {"-productVersion"}}, "14.1\n", 0, false},
      {{"launchctl", {"print", "gui/501/y"}}, "", 0, true},          // the one-shot first
      {{"launchctl", {"print", "gui/501/y"}}, "", 113, false},       // then the standing one
      {{"launchctl", {"print", "gui/501/x", "-v"}}, "state = running", 0, false},  // longest
      {{"launchctl", {"list"}}, "", 1, false},                       // no match: default
      {{"launchctl", {}}, "", 1, false},                             // prefix longer than args
      {{"pbcopy", {}, "clip"}, "clip", 0, false},
      {{"osascript", {"-e", "x"}}, "", 1, false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.cmd.program + " " + (s.cmd.args.empty() ? "" : s.cmd.args[0]));
    auto got = fake.Run(rt::Background(), s.cmd);
    if (s.wantErr) {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(Is(got.error(), boom));
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->stdOut, s.wantOut);
    EXPECT_EQ(got->exitCode, s.wantCode);
    EXPECT_EQ(got->status, "exit status " + std::to_string(s.wantCode));
  }

  auto calls = fake.Calls();
  ASSERT_EQ(calls.size(), std::size(steps));
  EXPECT_EQ(calls[6].stdIn, "clip");
  EXPECT_EQ(calls[3].args, (std::vector<std::string>{"print", "gui/501/x", "-v"}));
  EXPECT_EQ(fake.CallsTo("launchctl").size(), 5u);
  fake.ClearCalls();
  EXPECT_TRUE(fake.Calls().empty());
}

TEST(FakeRunner, RecordsCallsMadeWithAnEndedContext) {
  FakeRunner fake;
  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  cancel();
  auto got = fake.Run(ctx, Command{"osascript", {"-e", "beep"}});
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), rt::Canceled));
  ASSERT_EQ(fake.Calls().size(), 1u);
  EXPECT_EQ(fake.Calls()[0].program, "osascript");
}

}  // namespace
}  // namespace hv::proc
