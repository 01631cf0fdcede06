// The havelo chat screen on a real terminal (tmux) against the client-API
// double in this process: keys go in as a person types them, and the
// screen and the double are read back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs/fs.h"
#include "base/fs/path.h"
#include "testing/fake-client-api/fake_client_api.h"
#include "testing/termtest/tmux.h"
#include "testing/termtest/wait_for.h"


namespace hv::termtest {
namespace {

using testing::FakeClientAPI;
using testing::FakeDeviceFlow;
using testing::FakeReply;
using ::testing::HasSubstr;


class ChatScreen : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(api_.Start());
    dir_ = *fs::MkdirTemp("", "chat-screen-");
    env_ = {"HAVELO_URL=" + api_.URL(), "HAVELO_CONFIG_DIR=" + fs::Join(dir_, "config"),
            "HAVELO_STATE_DIR=" + fs::Join(dir_, "state"), "HOME=" + dir_};
  }
  void TearDown() override { (void)fs::RemoveAll(dir_); }

  // havelo in tmux; the shell then reports its exit status and whether the
  // terminal's modes are as they were before, and stays.
  std::optional<Tmux> Open(std::vector<std::string> extraEnv = {}) {
    std::vector<std::string> env = env_;
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    auto t = Tmux::Start(ReportingShell(HAVELO, env, dir_), 200, 50);
    EXPECT_TRUE(t) << t.error().Message();
    if (!t) return std::nullopt;
    return std::move(*t);
  }

  // A run request for a command that prints 1, then waits until the test
  // makes `gate`, then prints 2 and 3: what the screen shows while it runs
  // depends on no machine's speed.
  static std::string Countdown(const std::string& gate) {
    return R"({"argv":["sh","-c","echo 1; while [ ! -e )" + gate + R"( ]; do sleep 0.05; done; echo 2; echo 3"]})";
  }
  static std::string CountdownShown(const std::string& gate) {
    return "run request: sh -c 'echo 1; while [ ! -e " + gate + " ]; do sleep 0.05; done; echo 2; echo 3'";
  }

  // The run results the persona received in its thread.
  std::vector<std::string> Results() const {
    std::vector<std::string> out;
    for (const auto& m : api_.Conversation("dm_per_vantor")) {
      if (m.personaId.empty() && m.body.find("havelo-run-result") != std::string::npos) out.push_back(m.body);
    }
    return out;
  }

  FakeClientAPI api_;
  std::string dir_;
  std::vector<std::string> env_;
};

TEST_F(ChatScreen, TalksSwitchesSuggestsAndQuitsWithTwoCtrlC) {
  api_.AddPersona({"per_ada", "ada", "Ada", "", ""});
  auto t = Open({"HAVELO_API_KEY=" + api_.Opts().apiKey});
  ASSERT_TRUE(t);
  WAIT_FOR(*t, "Talking to Vantor (@vantor).");
  ASSERT_TRUE(t->Type("hello"));
  ASSERT_TRUE(t->SendKeys({"Enter"}));
  WAIT_FOR(*t, "Got it: hello");

  ASSERT_TRUE(t->Type("/persona 2"));
  ASSERT_TRUE(t->SendKeys({"Enter"}));
  WAIT_FOR(*t, "Now talking to Ada (@ada).");

  ASSERT_TRUE(t->Type("/tickt"));
  ASSERT_TRUE(t->SendKeys({"Enter"}));
  WAIT_FOR(*t, "Did you mean /tickets?");

  ASSERT_TRUE(t->SendKeys({"C-c"}));
  WAIT_FOR(*t, "Press Ctrl+C again to exit.");
  ASSERT_TRUE(t->SendKeys({"C-c"}));
  std::string screen = WAIT_FOR(*t, "exit status 0");
  WAIT_FOR(*t, "modes kept");
}

TEST_F(ChatScreen, ApprovedDeclinedAndInterruptedRuns) {
  auto t = Open({"HAVELO_API_KEY=" + api_.Opts().apiKey});
  ASSERT_TRUE(t);
  WAIT_FOR(*t, "Talking to Vantor");
  const std::string gate = fs::Join(dir_, "go");

  auto ask = [&](std::string_view text) {
    api_.SetReply("per_vantor", FakeReply{std::chrono::milliseconds(100), "Let me look.", {Countdown(gate)}});
    // A clear transcript, so what is waited for is this request's.
    ASSERT_TRUE(t->Type("/clear"));
    ASSERT_TRUE(t->SendKeys({"Enter"}));
    auto cleared = t->WaitUntil([](const std::string& s) { return s.find("Allow?") == std::string::npos; },
                                "a cleared transcript", std::chrono::seconds(60));
    ASSERT_TRUE(cleared) << cleared.error().Message();
    ASSERT_TRUE(t->Type(text));
    ASSERT_TRUE(t->SendKeys({"Enter"}));
    WAIT_FOR(*t, "Allow? type y and Enter to run it, n and Enter to decline");
    // The result that goes back gets a plain answer.
    api_.SetReply("per_vantor", FakeReply{std::chrono::milliseconds(100), "Thanks.", {}});
  };

  ASSERT_NO_FATAL_FAILURE(ask("count please"));
  WAIT_FOR(*t, CountdownShown(gate));
  ASSERT_TRUE(t->Type("y"));
  ASSERT_TRUE(t->SendKeys({"Enter"}));
  WAIT_FOR(*t, "running sh");
  // The lines show while the command still runs: it waits for the gate.
  std::string live = WAIT_FOR(*t, "\n1\n");
  EXPECT_THAT(live, ::testing::Not(HasSubstr("finished: exit")));
  ASSERT_TRUE(fs::WriteFileAtomic(gate, "", 0600));
  std::string screen = WAIT_FOR(*t, "finished: exit 0; the masked result was sent back");
  EXPECT_THAT(screen, HasSubstr("1\n2\n3\n"));
  // Once the persona has answered and nothing is left to interrupt, the
  // screen takes new input again.
  WAIT_FOR_IDLE(*t, "Thanks.");
  ASSERT_EQ(Results().size(), 1u);
  EXPECT_THAT(Results()[0], HasSubstr(R"("exitCode": 0)"));
  EXPECT_THAT(Results()[0], HasSubstr(R"("output": "1\n2\n3\n")"));
  ASSERT_TRUE(fs::Remove(gate));

  ASSERT_NO_FATAL_FAILURE(ask("count again"));
  ASSERT_TRUE(t->Type("n"));
  ASSERT_TRUE(t->SendKeys({"Enter"}));
  WAIT_FOR(*t, "declined: sh -c 'echo 1;");
  WAIT_FOR_IDLE(*t, "Thanks.");
  ASSERT_EQ(Results().size(), 2u);
  EXPECT_THAT(Results()[1], HasSubstr(R"("declined": true)"));

  // Ctrl+C during a run: still the finished line, still the result sent.
  ASSERT_NO_FATAL_FAILURE(ask("once more"));
  ASSERT_TRUE(t->Type("y"));
  ASSERT_TRUE(t->SendKeys({"Enter"}));
  WAIT_FOR(*t, "\n1\n");
  ASSERT_TRUE(t->SendKeys({"C-c"}));
  WAIT_FOR(*t, "Interrupted.");
  // The outcome carries the interruption in parentheses.
  auto ended = t->WaitUntil(
      [](const std::string& s) { return s.find("); the masked result was sent back") != std::string::npos; },
      "the interrupted run's finished line", std::chrono::seconds(60));
  ASSERT_TRUE(ended) << ended.error().Message();
  WAIT_FOR_IDLE(*t, "Thanks.");
  ASSERT_EQ(Results().size(), 3u);
  EXPECT_THAT(Results()[2], ::testing::Not(HasSubstr(R"("exitCode": 0)")));

  ASSERT_TRUE(t->SendKeys({"C-d"}));
  WAIT_FOR(*t, "exit status 0");
}

TEST_F(ChatScreen, SignInFromThePersonasOwnKey) {
  api_.SetDeviceFlow(FakeDeviceFlow{600, 1, {"approved"}, -1, false});
  auto t = Open({"HAVELO_API_KEY=" + api_.Opts().personaKey});
  ASSERT_TRUE(t);
  WAIT_FOR(*t, "This box speaks as Vantor itself.");
  ASSERT_TRUE(t->Type("/login"));
  ASSERT_TRUE(t->SendKeys({"Enter"}));
  WAIT_FOR(*t, "Signed in as Test User");
  WAIT_FOR(*t, "Talking to Vantor.");
  auto stored = fs::ReadFile(fs::Join(dir_, "config", "credentials.json"));
  ASSERT_TRUE(stored) << stored.error().Message();
  EXPECT_THAT(*stored, HasSubstr(api_.Opts().apiKey));
  // The chat works now.
  ASSERT_TRUE(t->Type("hello"));
  ASSERT_TRUE(t->SendKeys({"Enter"}));
  WAIT_FOR(*t, "Got it: hello");
  ASSERT_TRUE(t->SendKeys({"C-d"}));
  WAIT_FOR(*t, "exit status 0");
}

TEST_F(ChatScreen, APersonaKeySignInKeepsTheStoredLogin) {
  ASSERT_TRUE(fs::MkdirPrivate(fs::Join(dir_, "config")));
  const std::string path = fs::Join(dir_, "config", "credentials.json");
  const std::string earlier = R"({"baseUrl":")" + api_.URL() + R"(","orgId":"org_test","token":"test-key"})";
  ASSERT_TRUE(fs::WriteFileAtomic(path, earlier, 0600));
  api_.SetDeviceFlow(FakeDeviceFlow{600, 1, {"approved"}, -1, true});
  auto t = Open();
  ASSERT_TRUE(t);
  WAIT_FOR(*t, "Talking to Vantor (@vantor).");
  ASSERT_TRUE(t->Type("/login"));
  ASSERT_TRUE(t->SendKeys({"Enter"}));
  WAIT_FOR(*t, "login: that sign-in is a persona key too; sign in as yourself");
  auto now = fs::ReadFile(path);
  ASSERT_TRUE(now);
  EXPECT_EQ(*now, earlier);
  ASSERT_TRUE(t->SendKeys({"C-d"}));
  WAIT_FOR(*t, "exit status 0");
}

}  // namespace
}  // namespace hv::termtest
