/*
 * Drives the device sign-in against the client-API double, from Begin's prompt to the key or error
 * of the wait. SignIn uses a fake clock that the sleep callback advances, so expiry is reached
 * without real waiting and the pauses can be compared exactly. Tests that need the wait function
 * itself call Begin directly with a sleep that does nothing.
 */
#include <gtest/gtest.h>

#include "testing/fake-client-api/fake_client_api.h"
#include "tools/havelo-cli/internal/identity/identity.h"

namespace hv::cli::identity {
namespace {

using std::chrono::seconds;
using testing::FakeDeviceFlow;

class DeviceLoginTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(api_.Start()); }

  struct Outcome {
    std::string prompt;  // or Begin's error
    std::string result;  // the key or the wait's error
    std::vector<int64_t> sleeps;  // seconds
  };
  // Signs in against the double with a clock that moves only by the sleeps.
  Outcome SignIn(std::optional<FakeDeviceFlow> flow) {
    api_.SetDeviceFlow(std::move(flow));
    Outcome out;
    rt::FakeClock clock;
    // The added slash also checks that a base URL ending in one works. The callback refers to out
    // and clock, which is fine because the wait finishes inside SignIn.
    DeviceLogin login{api_.URL() + "/", [&](std::chrono::nanoseconds d) {
                        out.sleeps.push_back(std::chrono::duration_cast<seconds>(d).count());
                        clock.Advance(d);
                      },
                      &clock};
    auto started = login.Begin(rt::Background());
    if (!started) {
      out.prompt = started.error().Message();
      return out;
    }
    out.prompt = started->prompt;
    auto key = started->wait(rt::Background());
    out.result = key ? *key : key.error().Message();
    return out;
  }

  testing::FakeClientAPI api_;
};

TEST_F(DeviceLoginTest, ShortCodeWaitsAtLeastAMinuteAtThreeSeconds) {
  // Both server values lie below the minimums: 30 s becomes 60 and 1 s becomes 3, hence 60 / 3 =
  // 20 pauses, each followed by a poll.
  auto out = SignIn(FakeDeviceFlow{30, 1, {}, -1, false});
  EXPECT_EQ(out.prompt,
            "To sign in, open https://havelo.test/device?code=ABCD-EFGH and confirm the code ABCD-EFGH "
            "(it expires in 1 minutes). Waiting...");
  EXPECT_EQ(out.result, "the code expired; start again");
  EXPECT_EQ(out.sleeps, std::vector<int64_t>(20, 3));
  EXPECT_EQ(api_.Requests("PairPoll").size(), 20u);
  // Compares just the fixed first 26 characters, since the host name follows them.
  EXPECT_EQ(api_.Requests("PairStart").at(0).body.substr(0, 26), R"({"clientName":"havelo CLI )");
}

TEST_F(DeviceLoginTest, PollAnswers) {
  struct Case {
    const char* name;
    FakeDeviceFlow flow;
    std::string result;
    std::vector<int64_t> sleeps;
  };
  // Each poll comes after a pause, so the number of sleeps equals the number of polls. Approval
  // after 2 polls therefore shows three pauses of 5 s.
  const Case cases[] = {
      {"slow_down twice lengthens to 7 s", {600, 3, {"slow_down", "slow_down", "approved"}, -1, false}, "test-key",
       {3, 5, 7}},
      {"auto-approve after 2 polls", {600, 5, {}, 2, false}, "test-key", {5, 5, 5}},
      {"persona key", {600, 5, {}, 0, true}, "persona-test-key", {5}},
      {"pending then denied", {600, 5, {"pending", "denied"}, -1, false}, "the sign-in was denied in the browser",
       {5, 5}},
      {"expired", {600, 5, {"expired"}, -1, false}, "the code expired; start again", {5}},
      {"approved without a key", {600, 5, {"approved_without_key"}, -1, false},
       "approved, but the key was already delivered to another poll; start again", {5}},
  };
  for (const auto& c : cases) {
    auto out = SignIn(c.flow);
    EXPECT_EQ(out.result, c.result) << c.name;
    EXPECT_EQ(out.sleeps, c.sleeps) << c.name;
  }
}

TEST_F(DeviceLoginTest, KeyIsDeliveredOnce) {
  api_.SetDeviceFlow(FakeDeviceFlow{600, 5, {}, 0, false});
  DeviceLogin login{api_.URL(), [](std::chrono::nanoseconds) {}, nullptr};
  auto started = login.Begin(rt::Background());
  ASSERT_TRUE(started);
  EXPECT_EQ(*started->wait(rt::Background()), "test-key");
  // Waiting again with the same poller still gets "approved", but with no key, since the first
  // wait took it.
  EXPECT_EQ(started->wait(rt::Background()).error().Message(),
            "approved, but the key was already delivered to another poll; start again");
}

TEST_F(DeviceLoginTest, ServerWithoutDeviceSignIn) {
  EXPECT_EQ(SignIn(std::nullopt).prompt, "this server has no device sign-in; use havelo login --api-key-file FILE");
}

TEST_F(DeviceLoginTest, EndedContextStopsTheWait) {
  // This flow gives no approval by itself, so a key cannot end the wait.
  api_.SetDeviceFlow(FakeDeviceFlow{600, 5, {}, -1, false});
  DeviceLogin login{api_.URL(), [](std::chrono::nanoseconds) {}, nullptr};
  auto started = login.Begin(rt::Background());
  ASSERT_TRUE(started);
  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  // Cancelled before the wait starts, so the check ahead of the first sleep returns the error and
  // no poll is sent.
  cancel();
  EXPECT_EQ(started->wait(ctx).error().Message(), "context canceled");
}

}  // namespace
}  // namespace hv::cli::identity
