#include "apps/desktop/agent/internal/enroll/enrolment.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "apps/desktop/agent/internal/dispatch/dispatch.h"
#include "apps/desktop/agent/internal/machine/machine.h"
#include "apps/desktop/agent/internal/redact/redact.h"
#include "apps/desktop/agent/internal/services/fake_services.h"
#include "apps/desktop/agent/internal/state/state.h"
#include "testing/support/temp_dir.h"

namespace hv::agentd::enroll {
namespace {

using namespace std::chrono_literals;

// An enrolment on a state in a temporary folder, with a fake clock and no
// agent program.
class EnrolmentTest : public ::testing::Test {
 protected:
  EnrolmentTest() {
    state_.Mutate([](state::Persisted& st, const state::State::SaveFn&) {
      st.apiUrl = "https://havelo.example";
      st.orgId = "o1";
      st.orgIds = {"o1"};
    });
    e_ = std::make_unique<Enrolment>(services_, state_,
                                     machine::New(dir_.Join("missing/havelo-machine"), dir_.Join("m")),
                                     redactor_, Limits{});
  }

  // The services with the host's refreshes counted and its audit records
  // kept as "kind: detail".
  class Services final : public services::FakeServices {
   public:
    explicit Services(EnrolmentTest& t) : FakeServices(t.clock_), t_(t) {}
    Status AuditChecked(std::string_view kind, std::string_view detail) override {
      std::lock_guard<std::mutex> lock(t_.mu_);
      t_.audits_.push_back(std::string(kind) + ": " + std::string(detail));
      return Ok();
    }
    void Refresh(const rt::ContextPtr&) override { ++t_.refreshes_; }

   private:
    EnrolmentTest& t_;
  };

  // Changes the state in memory, as the host's other methods may.
  void Change(const std::function<void(state::Persisted&)>& fn) {
    state_.Mutate([&fn](state::Persisted& st, const state::State::SaveFn&) { fn(st); });
  }

  broker::Timestamp Now() const { return gotime::Time::FromTimePoint(clock_.Now()).UTC(); }

  testsupport::TempDir dir_{"hv-enroll"};
  rt::FakeClock clock_;
  redact::Redactor redactor_;
  std::mutex mu_;  // the audit records'
  int refreshes_ = 0;
  std::vector<std::string> audits_;
  Services services_{*this};
  state::State state_{dir_.Join("state.json"), dir_.Path(), services_};
  std::unique_ptr<Enrolment> e_;
};

TEST_F(EnrolmentTest, TheStopAbortsAStoppableStepAndWaitsUntilItEnds) {
  Interruption none = e_->Interrupt();
  EXPECT_FALSE(none.StoppedAStep());
  none.Wait(rt::Background());  // returns at once
  EXPECT_EQ(e_->StateForTest(), std::make_pair(false, uint64_t{1}));

  Step step = e_->BeginStepForTest(rt::Background(), 25s);
  EXPECT_TRUE(e_->Running());
  EXPECT_EQ(step.epoch, 1u);
  Interruption stopped = e_->Interrupt();
  EXPECT_TRUE(stopped.StoppedAStep());
  EXPECT_TRUE(step.ctx->Done());
  EXPECT_EQ(e_->StateForTest(), std::make_pair(true, uint64_t{2}));
  auto waited = std::async(std::launch::async, [&] { stopped.Wait(rt::Background()); });
  EXPECT_EQ(waited.wait_for(100ms), std::future_status::timeout);
  e_->EndStepForTest(step);
  ASSERT_EQ(waited.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(e_->Running());

  // A step without a budget (adding organizations) cannot be stopped.
  Step add = e_->BeginStepForTest(rt::Background(), std::nullopt);
  EXPECT_FALSE(e_->Interrupt().StoppedAStep());
  EXPECT_TRUE(e_->Running());
  e_->EndStepForTest(add);
}

TEST_F(EnrolmentTest, TheRunsEndWaitsForARunningStepAndRefusesNewOnes) {
  Step add = e_->BeginStepForTest(rt::Background(), std::nullopt);
  auto stopped = std::async(std::launch::async, [&] { e_->StopSteps(); });
  EXPECT_EQ(stopped.wait_for(100ms), std::future_status::timeout);
  e_->EndStepForTest(add);
  ASSERT_EQ(stopped.wait_for(30s), std::future_status::ready);

  // An enrolled, idle computer on the same server, but the run has ended.
  Change([](state::Persisted& st) { st.enabled = true; });
  dispatch::Dispatcher d;
  ASSERT_TRUE(d.Bind(MethodRows(), *e_));
  ipc::Peer owner;
  owner.role = ipc::Role::Owner;
  const std::string params =
      R"({"apiUrl":"https://havelo.example/","enrollSecret":"hvmx_)" + std::string(43, 's') + R"("})";
  auto answered = d.Handle(rt::Background(), owner, "enroll.add.complete", params);
  ASSERT_FALSE(answered);
  ASSERT_NE(As<ipc::IPCError>(answered.error()), nullptr);
  EXPECT_EQ(As<ipc::IPCError>(answered.error())->code, "enroll_in_progress");
  EXPECT_FALSE(e_->Running());
}

TEST_F(EnrolmentTest, ABeginExpiresOnlyAfterItsWindowAndOnlyUnused) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds age;
    bool enabled;
    bool stepRuns;
    bool expired;
  };
  const Case cases[] = {
      {"inside", 9min, false, false, false},
      {"exactly the window", 10min, false, false, false},
      {"just past it", 10min + 1ns, false, false, true},
      {"past it but enrolled", 11min, true, false, false},
      {"past it with a step running", 11min, false, true, false},
  };
  for (const Case& c : cases) {
    Change([&](state::Persisted& st) {
      st.enabled = c.enabled;
      st.enrollBegunAt = Now();
    });
    audits_.clear();
    clock_.Advance(c.age);
    std::optional<Step> step;
    if (c.stepRuns) step = e_->BeginStepForTest(rt::Background(), std::nullopt);
    e_->ExpireBegin(rt::Background());
    if (step) e_->EndStepForTest(*step);
    EXPECT_EQ(!state_.Get().enrollBegunAt, c.expired) << c.name;
    EXPECT_EQ(!audits_.empty(), c.expired) << c.name;
    if (c.expired) {
      EXPECT_EQ(audits_.back(), "enroll.rollback: no enroll.complete arrived within the enrollment window")
          << c.name;
      const state::Persisted st = state_.Get();
      EXPECT_TRUE(st.apiUrl.empty() && st.orgId.empty() && st.orgIds.empty()) << c.name;
      Change([](state::Persisted& next) { next.apiUrl = "https://havelo.example"; });
    }
  }
}

}  // namespace
}  // namespace hv::agentd::enroll
