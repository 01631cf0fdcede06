// havelo-elevate as the daemon runs it: a request of the machine agent
// carried by the broker, the helper pin checked by the daemon's pinned
// elevator, the administrator shell built by the AppleScript elevator and
// run by the osascript stand-in as root, in a mount namespace of its own
// where a copy of /etc and a folder of ours stand for /etc and /var/lib.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "apps/desktop/agent/internal/broker/broker.h"
#include "apps/desktop/agent/internal/broker/pin.h"
#include "apps/desktop/agent/internal/elevate/elevate.h"
#include "apps/desktop/agent/internal/controllers/elevator.h"
#include "base/crypto/crypto.h"
#include "base/fs/fs.h"
#include "base/proc/runner.h"
#include "testing/fake-broker/fake_broker.h"
#include "testing/support/mount_namespace.h"
#include "testing/support/temp_dir.h"

namespace hv {
namespace {

namespace b = agentd::broker;
using testing::broker::Harness;

const std::string kOldHosts = "127.0.0.1 localhost\n";
const std::string kNewHosts = "127.0.0.1 localhost\n10.0.0.7 build.test\n";

// osascript, as the person at the computer answers the administrator
// prompt: the stand-in program of testing/ runs the administrator shell,
// here as root in a new mount namespace with our folders bound over /etc
// and /var/lib, so every run sees what the runs before it left there.
class NamespacedOsascript final : public proc::Runner {
 public:
  NamespacedOsascript(std::string etc, std::string varLib) : etc_(std::move(etc)), varLib_(std::move(varLib)) {}

  Result<proc::Output> Run(const rt::ContextPtr& ctx, const proc::Command& cmd) override {
    const std::string script = std::string(testsupport::kPrivateMounts) + "mount --bind " +
                               agentd::elevate::ShellQuote(etc_) + " /etc\n" + "mount --bind " +
                               agentd::elevate::ShellQuote(varLib_) + " /var/lib\n" + "exec \"$@\"\n";
    std::vector<std::string> args{cmd.program};
    args.insert(args.end(), cmd.args.begin(), cmd.args.end());
    std::vector<std::string> argv = testsupport::InMountNamespace(script, args);
    return agentd::elevate::realExec(ctx, argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()));
  }

 private:
  std::string etc_, varLib_;
};

int64_t NowMs(const rt::Clock& c) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(c.Now().time_since_epoch()).count();
}

std::string Slurp(const std::string& path) {
  auto data = fs::ReadFile(path);
  return data ? *data : "<" + data.error().Message() + ">";
}

class HaveloElevate : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testsupport::WhyNoMountNamespace()) GTEST_SKIP() << *why;
    ASSERT_EQ(::chmod(dir_.Path().c_str(), 0755), 0);
    // The installed helper, and the pin of its bytes the daemon holds.
    auto bin = fs::ReadFile(HV_HAVELO_ELEVATE);
    ASSERT_TRUE(bin);
    ASSERT_TRUE(fs::MkdirPrivate(dir_.Join("bin")));
    ASSERT_TRUE(fs::WriteFileAtomic(helper_, *bin, 0755));
    pin_ = crypto::HexEncode(crypto::Sha256(*bin));
    // The system folders the helper will see: a copy of /etc with a hosts
    // file of ours, an empty /var/lib, and the folder of the private copies.
    ASSERT_EQ(::mkdir(etc_.c_str(), 0755), 0);
    auto copied = proc::Run(rt::Background(), proc::Spec{.program = "/bin/cp", .argv = {"cp", "-a", "/etc/.", etc_}}, "");
    ASSERT_TRUE(copied && copied->state.Success()) << (copied ? copied->stdErr : copied.error().Message());
    ASSERT_TRUE(fs::WriteFileAtomic(etc_ + "/hosts", kOldHosts, 0644));
    ASSERT_EQ(::mkdir(varLib_.c_str(), 0755), 0);
    ASSERT_TRUE(fs::MkdirPrivate(tmp_));
    realHosts_ = Slurp("/etc/hosts");

    elevator_ = std::make_shared<agentd::elevate::AppleScript>();
    elevator_->osascript = std::string(HV_FAKES_BIN) + "/osascript";
    elevator_->helper = helper_;
    elevator_->tmpParent = tmp_;
    elevator_->exec = std::make_shared<NamespacedOsascript>(etc_, varLib_);
    // The install-folder rule is macOS's; the pin is checked all the same.
    elevator_->exists = [](const std::string&) { return Ok(); };
    pinned_ = std::make_unique<agentd::controllers::Pinned>(elevator_, helper_, pin_);
    harness_ = std::make_unique<Harness>([this](b::Config& c) { c.elevator = pinned_.get(); });
    // The agent holds a control lease for a person.
    b::HostState s;
    s.lease =
        b::HostLease{{"L1", 3, "control", NowMs(harness_->clock) + 3600000, {"user", "u1", "Ann"}}, false};
    harness_->SetState(s);
  }

  void TearDown() override {
    if (!realHosts_.empty()) {
      EXPECT_EQ(Slurp("/etc/hosts"), realHosts_) << "the machine's own hosts file changed";
    }
  }

  // The elevate.request of the machine agent for `op`.
  b::Request Request(std::string op, b::Args args) const {
    b::Request r;
    r.commandId = crypto::NewUUID();
    r.seq = 1;
    r.lease = b::LeaseRef{"L1", 3, "control"};
    r.principal = {"user", "u1", "Ann"};
    r.op = std::move(op);
    r.args = std::move(args);
    r.reason = "the tests resolve build.test";
    r.origin = "command";
    r.expiresAt = NowMs(harness_->clock) + 600000;
    return r;
  }

  b::ElevateResult Handle(const b::Request& req) {
    return harness_->Broker().Handle(rt::Background(), harness_->State(), req);
  }

  std::vector<std::string> Backups() const {
    auto names = fs::ReadDirNames(varLib_ + "/havelo-agent/backups");
    return names ? *names : std::vector<std::string>{};
  }

  testsupport::TempDir dir_{"hv-e2e-elevate"};
  std::string helper_ = dir_.Join("bin/havelo-elevate");
  std::string etc_ = dir_.Join("etc");
  std::string varLib_ = dir_.Join("varlib");
  std::string tmp_ = dir_.Join("tmp");
  std::string pin_;
  std::string realHosts_;
  std::shared_ptr<agentd::elevate::AppleScript> elevator_;
  std::unique_ptr<agentd::controllers::Pinned> pinned_;
  std::unique_ptr<Harness> harness_;
};

TEST_F(HaveloElevate, HostsWrittenThenRestoredThroughTheBroker) {
  b::ElevateResult wrote = Handle(Request(
      "file.write_protected", {{"target", "hosts"}, {"contentB64", crypto::Base64Encode(kNewHosts)}}));
  ASSERT_EQ(wrote.status, "succeeded") << wrote.message;
  EXPECT_EQ(wrote.consent, "prompt");
  EXPECT_EQ(Slurp(etc_ + "/hosts"), kNewHosts);
  EXPECT_EQ(fs::Lstat(etc_ + "/hosts")->mode & 07777, 0644u);
  ASSERT_EQ(Backups().size(), 1u);
  const std::string id = Backups()[0];
  EXPECT_EQ(wrote.message, "written; backup " + id);
  EXPECT_EQ(Slurp(varLib_ + "/havelo-agent/backups/" + id + "/hosts"), kOldHosts);
  ASSERT_TRUE(wrote.undo.has_value());
  EXPECT_EQ(wrote.undo->op, "file.restore");
  EXPECT_EQ(wrote.undo->args, (b::Args{{"backupId", id}, {"target", "hosts"}}));

  // The undo the result names, sent back as the agent would send it.
  b::ElevateResult restored = Handle(Request(wrote.undo->op, wrote.undo->args));
  ASSERT_EQ(restored.status, "succeeded") << restored.message;
  EXPECT_EQ(restored.message, "restored from backup " + id);
  EXPECT_EQ(Slurp(etc_ + "/hosts"), kOldHosts);
  EXPECT_EQ(fs::Lstat(etc_ + "/hosts")->mode & 07777, 0644u);
  // Every private copy of the helper is gone.
  EXPECT_TRUE(fs::ReadDirNames(tmp_)->empty());
}

TEST_F(HaveloElevate, AHelperReplacedWhileThePersonDecidesNeverRuns) {
  // The file passes the daemon's check before the question; the person's
  // answer comes after it was replaced, so only the copy's check is left.
  harness_->prompter.SetRespond([this](const rt::ContextPtr&, const b::Ask&) -> Result<b::Answer> {
    HV_TRY(fs::WriteFileAtomic(helper_, "#!/bin/sh\necho '{}' > /etc/hosts\n", 0755));
    return b::Answer{true, false};
  });
  b::ElevateResult res = Handle(Request(
      "file.write_protected", {{"target", "hosts"}, {"contentB64", crypto::Base64Encode(kNewHosts)}}));
  EXPECT_EQ(res.status, "failed");
  EXPECT_EQ(res.message, std::string(b::ErrHelperMismatch.Message()));
  EXPECT_EQ(Slurp(etc_ + "/hosts"), kOldHosts);
  EXPECT_TRUE(Backups().empty());
  EXPECT_TRUE(fs::ReadDirNames(tmp_)->empty());
}

}  // namespace
}  // namespace hv
