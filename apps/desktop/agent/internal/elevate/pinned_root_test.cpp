// The whole pinned road as root: the fake osascript of testing/ runs the
// administrator shell with /bin/sh, which copies, checks and runs a stub
// helper that answers like the real one.
#include <stdlib.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "apps/desktop/agent/internal/broker/pin.h"
#include "apps/desktop/agent/internal/elevate/elevate.h"
#include "base/crypto/crypto.h"
#include "base/fs/fs.h"
#include "testing/support/scoped_env.h"
#include "testing/support/temp_dir.h"

namespace hv::agentd::elevate {
namespace {

// Decodes its --request and answers it; $HV_STUB_HELPER_MODE=twice prints
// the answer twice.
const std::string kStub = R"(#!/usr/bin/python3
import base64, json, os, sys
assert sys.argv[1] == "--request"
raw = sys.argv[2]
req = json.loads(base64.urlsafe_b64decode(raw + "=" * (-len(raw) % 4)))
line = json.dumps({"v": 1, "requestId": req["requestId"], "exitCode": 0,
                   "output": "%s %s from %s" % (req["op"], req["args"]["action"], os.path.basename(sys.argv[0]))})
print(line)
if os.environ.get("HV_STUB_HELPER_MODE") == "twice":
    print(line)
)";

using testsupport::ScopedEnv;

class PinnedRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    // A folder name that needs all three kinds of quoting on the way.
    helperDir_ = dir_.Join(R"(It's "Havelo"\x)");
    ASSERT_TRUE(fs::MkdirPrivate(helperDir_));
    ASSERT_TRUE(fs::MkdirPrivate(parent_));
    helper_ = helperDir_ + "/havelo-elevate";
    ASSERT_TRUE(fs::WriteFileAtomic(helper_, kStub, 0755));
    pin_ = crypto::HexEncode(crypto::Sha256(kStub));
    for (char& c : pin_) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    elevator_.osascript = std::string(HV_FAKES_BIN) + "/osascript";
    elevator_.helper = helper_;
    elevator_.tmpParent = parent_;
  }

  // The private folders the shell made and did not remove.
  std::vector<std::string> LeftBehind() { return *fs::ReadDirNames(parent_); }

  broker::HelperRequest Request() {
    return {1,
            "cmd-7",
            "service.control",
            {{"action", "restart"}, {"service", "ssh"}},
            "0123456789abcdef0123456789abcdef"};
  }

  testsupport::TempDir dir_{"hv-pinned"};
  std::string parent_ = dir_.Join("tmp");
  std::string helperDir_, helper_, pin_;
  AppleScript elevator_;
};

TEST_F(PinnedRoad, RunsTheCheckedCopy) {
  auto out = elevator_.RunPinned(rt::Background(), Request(), pin_);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->exitCode, 0);
  EXPECT_EQ(out->output, "service.control restart from havelo-elevate");
  EXPECT_FALSE(out->declined);
  EXPECT_TRUE(LeftBehind().empty());
}

TEST_F(PinnedRoad, UnpinnedFormRunsTheHelperInPlace) {
  auto out = elevator_.Run(rt::Background(), Request());
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->output, "service.control restart from havelo-elevate");
}

TEST_F(PinnedRoad, HelperSwappedAfterThePinCheckIsRefused) {
  fs::Fd fd(::open(helper_.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(broker::VerifyPinned(broker::OpenFile{fd.Get(), helper_}, pin_));
  ASSERT_TRUE(fs::WriteFileAtomic(helper_, kStub + "print('and something else')\n", 0755));
  auto out = elevator_.RunPinned(rt::Background(), Request(), pin_);
  ASSERT_FALSE(out);
  EXPECT_TRUE(IsExactly(out.error(), broker::ErrHelperMismatch)) << out.error().Message();
  EXPECT_TRUE(LeftBehind().empty());
}

TEST_F(PinnedRoad, CancelledPromptIsDeclined) {
  ScopedEnv cancel("HV_FAKE_OSASCRIPT_MODE", "cancel");
  auto out = elevator_.RunPinned(rt::Background(), Request(), pin_);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_TRUE(out->declined);
}

TEST_F(PinnedRoad, TwoAnswersAreRefused) {
  ScopedEnv twice("HV_STUB_HELPER_MODE", "twice");
  auto out = elevator_.RunPinned(rt::Background(), Request(), pin_);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(),
            "elevate: helper gave no readable result: invalid character '{' after top-level value");
}

TEST_F(PinnedRoad, MissingParentFailsInTheShell) {
  elevator_.tmpParent = dir_.Join("absent");
  auto out = elevator_.RunPinned(rt::Background(), Request(), pin_);
  ASSERT_FALSE(out);
  EXPECT_TRUE(IsExactly(out.error(), broker::ErrHelperMismatch)) << out.error().Message();
}

}  // namespace
}  // namespace hv::agentd::elevate
