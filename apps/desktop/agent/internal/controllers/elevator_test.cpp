/*
 * Tests the pinning elevator on a real script in a temporary folder, with that script's SHA-256 as
 * the pin. The fake inner elevators count their runs or keep the pin they were given, which shows
 * whether a failed check stopped the call in time. The last test covers which consent dialog
 * belongs to an operating system name.
 */
#include "apps/desktop/agent/internal/controllers/elevator.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>

#include "apps/desktop/agent/internal/broker/pin.h"
#include "apps/desktop/agent/internal/consent/consent.h"
#include "apps/desktop/agent/internal/controllers/prompter.h"
#include "base/crypto/crypto.h"
#include "base/fs/fs.h"
#include "base/proc/fake_runner.h"
#include "base/text/text.h"
#include "config/settings.h"

namespace hv::agentd::controllers {
namespace {

// Lacks the PinnedElevator interface, so Pinned has to check the file itself before Run gets here.
struct FakeElevator : broker::Elevator {
  std::pair<bool, std::string> available{true, ""};
  int runs = 0;
  std::pair<bool, std::string> Available() override { return available; }
  Result<broker::Outcome> Run(const rt::ContextPtr&, const broker::HelperRequest&) override {
    ++runs;
    broker::Outcome o;
    o.output = "ran";
    return o;
  }
};

// Also implements PinnedElevator, which Pinned finds with a dynamic cast. RunPinned does not raise
// runs, so a count of 0 proves that the plain Run was not used.
struct FakePinnedElevator final : FakeElevator, broker::PinnedElevator {
  std::string pin;
  Result<broker::Outcome> RunPinned(const rt::ContextPtr&, const broker::HelperRequest&,
                                    std::string_view p) override {
    pin = std::string(p);
    broker::Outcome o;
    o.output = "ran pinned";
    return o;
  }
};

class PinnedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = *fs::MkdirTemp("", "hv-pinned-");
    helper_ = dir_ + "/havelo-elevate";
    ASSERT_TRUE(fs::WriteFileAtomic(helper_, "#!/bin/sh\necho genuine\n", 0755));
    // Computed from the text and not read back from the file, so the pin does not depend on what
    // the write left on disk.
    sum_ = crypto::HexEncode(crypto::Sha256("#!/bin/sh\necho genuine\n"));
  }
  void TearDown() override { (void)fs::RemoveAll(dir_); }

  std::string dir_, helper_, sum_;
};

TEST_F(PinnedTest, AvailableChecksTheFileEveryTime) {
  auto inner = std::make_shared<FakeElevator>();
  // A regular file that one case uses as a folder, so that opening a path below it fails with
  // ENOTDIR and not with ENOENT.
  ASSERT_TRUE(fs::WriteFileAtomic(dir_ + "/plain", "x", 0644));
  // The target is relative to the link's own folder, so the link points at itself and opening it
  // fails with ELOOP.
  ASSERT_EQ(::symlink("loop", (dir_ + "/loop").c_str()), 0);

  struct Case {
    std::string path;
    std::string pin;
    std::string why;  // "" when available
  };
  // The last two cases have the right file and a wrong pin. An empty pin is a mismatch and does
  // not turn the check off.
  const Case cases[] = {
      {helper_, sum_, ""},
      {helper_, text::ToUpper(sum_), ""},  // hex in any case
      {dir_ + "/missing", sum_, kHelperMissing},
      {dir_ + "/plain/havelo-elevate", sum_,
       "the elevation helper cannot be read: open " + dir_ + "/plain/havelo-elevate: not a directory"},
      {dir_ + "/loop", sum_,
       "the elevation helper cannot be read: open " + dir_ + "/loop: too many levels of symbolic links"},
      {helper_, std::string(64, '0'), std::string(broker::ErrHelperMismatch.Message())},
      {helper_, "", std::string(broker::ErrHelperMismatch.Message())},
  };
  for (const Case& c : cases) {
    Pinned p(inner, c.path, c.pin);
    auto [ok, why] = p.Available();
    EXPECT_EQ(ok, c.why.empty()) << c.path;
    EXPECT_EQ(why, c.why) << c.path;
  }

  // Available answers what the inner elevator says once the file passes,
  // and looks at the file again on every call.
  Pinned p(inner, helper_, sum_);
  inner->available = {false, "no administrator prompt here"};
  EXPECT_EQ(p.Available(), std::make_pair(false, std::string("no administrator prompt here")));
  inner->available = {true, ""};
  EXPECT_TRUE(p.Available().first);
  // The same Pinned object gets new file content. A result remembered from the call before would
  // still say available.
  ASSERT_TRUE(fs::WriteFileAtomic(helper_, "#!/bin/sh\necho impostor\n", 0755));
  EXPECT_EQ(p.Available(), std::make_pair(false, std::string(broker::ErrHelperMismatch.Message())));
}

TEST_F(PinnedTest, CodeSigningPinRunsTheSignatureCheck) {
  auto runner = std::make_shared<proc::FakeRunner>();
  // The verdict follows the runner's exit status: 1 gives a mismatch, and 0 further down passes,
  // with the helper file unchanged between them.
  runner->Default(proc::FakeRunner::Exit(1, "not signed"));
  Pinned p(std::make_shared<FakeElevator>(), helper_, settings::kHelperPin, runner);
  EXPECT_EQ(p.Available(), std::make_pair(false, std::string(broker::ErrHelperMismatch.Message())));
  ASSERT_EQ(runner->CallsTo(broker::kCodesign).size(), 1u);
  EXPECT_EQ(runner->CallsTo(broker::kCodesign)[0].args.back(), helper_);

  runner->Default(proc::FakeRunner::Exit(0));
  EXPECT_TRUE(p.Available().first);
}

TEST_F(PinnedTest, RunChecksBeforeTheInnerElevatorRuns) {
  auto inner = std::make_shared<FakeElevator>();
  broker::HelperRequest req;
  req.requestId = "cmd-1";

  auto ran = Pinned(inner, helper_, sum_).Run(rt::Background(), req);
  ASSERT_TRUE(ran) << ran.error().Message();
  EXPECT_EQ(ran->output, "ran");
  EXPECT_EQ(inner->runs, 1);

  auto missing = Pinned(inner, dir_ + "/gone", sum_).Run(rt::Background(), req);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), kHelperMissing);
  auto wrong = Pinned(inner, helper_, std::string(64, 'a')).Run(rt::Background(), req);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(Is(wrong.error(), broker::ErrHelperMismatch));
  // Still 1 after three calls of Run, so the missing file and the wrong sum both stopped before
  // the inner elevator.
  EXPECT_EQ(inner->runs, 1);
}

TEST_F(PinnedTest, AnElevatorThatPinsItselfGetsThePin) {
  auto inner = std::make_shared<FakePinnedElevator>();
  // It checks its own copy, so a missing file here is its affair.
  auto ran = Pinned(inner, dir_ + "/gone", sum_).Run(rt::Background(), broker::HelperRequest{});
  ASSERT_TRUE(ran) << ran.error().Message();
  EXPECT_EQ(ran->output, "ran pinned");
  EXPECT_EQ(inner->pin, sum_);
  EXPECT_EQ(inner->runs, 0);
}

TEST(DefaultPrompter, ByOperatingSystem) {
  int asked = 0;
  auto env = [&asked] {
    ++asked;
    return std::map<std::string, std::string>{};
  };
  EXPECT_NE(dynamic_cast<consent::Mac*>(DefaultPrompter("darwin", env).get()), nullptr);
  auto onLinux = DefaultPrompter("linux", env);
  auto* l = dynamic_cast<consent::Linux*>(onLinux.get());
  ASSERT_NE(l, nullptr);
  ASSERT_TRUE(l->sessionEnv);
  l->sessionEnv();
  // One call of sessionEnv makes the count 1, so building the prompters did not yet ask for the
  // environment.
  EXPECT_EQ(asked, 1);

  // Names match exactly: "Darwin" with a capital is as unknown as an empty name. An unknown system
  // still gets a prompter that can be called, and its answer is an error.
  for (const char* os : {"windows", "", "Darwin", "freebsd"}) {
    auto p = DefaultPrompter(os, env);
    auto answer = p->Confirm(rt::Background(), broker::Ask{});
    ASSERT_FALSE(answer) << os;
    EXPECT_EQ(answer.error().Message(), kNoConsentDialog);
  }
}

}  // namespace
}  // namespace hv::agentd::controllers
