// The in-process host of the host's tests: temporary folders, the fake
// havelo-machine (the target defines HV_FAKES_BIN), a fake clock, an owner
// check that admits every peer, a captured daemon log, and raw IPC peers.
// HostAccess reaches the host's inner pieces.
#pragma once

#include "apps/desktop/agent/internal/host/host.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "apps/desktop/agent/internal/approval/approvals.h"
#include "apps/desktop/agent/internal/approval/control_modes.h"
#include "apps/desktop/agent/internal/audit/audit.h"
#include "apps/desktop/agent/internal/controllers/controllers.h"
#include "apps/desktop/agent/internal/dispatch/dispatch.h"
#include "apps/desktop/agent/internal/enroll/enrolment.h"
#include "apps/desktop/agent/internal/host/install_watch.h"
#include "apps/desktop/agent/internal/host/host_services.h"
#include "apps/desktop/agent/internal/ipc/internal.h"
#include "apps/desktop/agent/internal/ipc/test_support.h"
#include "apps/desktop/agent/internal/machine/supervisor.h"
#include "apps/desktop/agent/internal/person/person.h"
#include "base/fs/fs.h"
#include "base/json/record.h"
#include "base/rt/clock.h"
#include "testing/support/temp_dir.h"

namespace hv::agentd::host {

using EnrollStep = enroll::Step;

// The write locks of connections, held: their answers and events wait,
// as for a peer that reads slowly, until Release.
struct WriteHold {
  std::vector<ipc::ConnPtr> conns;
  std::vector<std::unique_lock<std::mutex>> locks;
  void Release() { locks.clear(); }
};

// Reaches the host's inner pieces for the tests.
class HostAccess {
 public:
  // Holds the writes of every IPC connection open now.
  static std::unique_ptr<WriteHold> HoldWrites(Host& h) {
    auto hold = std::make_unique<WriteHold>();
    std::shared_lock<std::shared_mutex> server(h.server_.mu_);
    ipc::Server::Impl& impl = ipc::ImplOf(*h.server_.server_);
    {
      std::lock_guard<std::mutex> lock(impl.mu);
      for (const auto& [id, c] : impl.conns) hold->conns.push_back(c);
    }
    for (const ipc::ConnPtr& c : hold->conns) hold->locks.emplace_back(c->wmu);
    return hold;
  }
  static void RefreshInBackground(Host& h) { h.services_->RefreshInBackground(); }
  static std::vector<std::string> SupervisorEnv(Host& h) { return h.SupervisorEnv(); }
  static std::vector<std::string> AgentEnv(Host& h) { return h.AgentEnv(); }
  static void CheckInstalled(Host& h) { h.install_->Check(rt::Background()); }
  static std::vector<std::string_view> Unbuilt(Host& h) { return h.dispatcher_->Unbuilt(); }
  // The snapshot with nothing left out.
  static StatusSnapshot Whole(Host& h) { return h.status_->Build(true); }
  static std::function<void()> HoldGate(Host& h) {
    return h.controllers_->InputGate().Hold("a test holds the gate");
  }
  static Status Save(Host& h) {
    Status saved = Ok();
    h.state_->Mutate([&saved](state::Persisted&, const state::State::SaveFn& save) { saved = save(); });
    return saved;
  }
  static void Block(Host& h, BlockedPrincipal b) {
    BlockList blocks;
    h.state_->Mutate([&](state::Persisted& st, const state::State::SaveFn&) {
      st.blockedPrincipals.push_back(std::move(b));
      blocks = st.blockedPrincipals;
    });
    h.controllers_->PersonBlocks().Store(std::move(blocks));
  }

  // Enrolment steps begun and ended as the enrolment methods do.
  static EnrollStep BeginStep(Host& h, const rt::ContextPtr& ctx, std::optional<std::chrono::nanoseconds> budget) {
    return h.enroll_->BeginStepForTest(ctx, budget);
  }
  static void EndStep(Host& h, EnrollStep& step) { h.enroll_->EndStepForTest(step); }
  // The display variables hello kept, without the daemon's own.
  static std::map<std::string, std::string> SessionEnvOnly(Host& h) { return h.person_->SessionEnv(); }
  static void Redact(Host& h, const std::string& secret) { h.redactor_.Add(secret); }
  static std::pair<bool, uint64_t> Enrolling(Host& h) { return h.enroll_->StateForTest(); }
  // Remote-control approval.
  static std::pair<bool, std::string> GateBlocked(Host& h) { return h.controllers_->InputGate().Blocked(); }
  // The person's block list as the control-access holder reads it.
  static BlockList PublishedBlocks(Host& h) {
    BlockView::Ptr v = h.controllers_->PersonBlocks().Load();
    return v ? *v : BlockList{};
  }
  static Status ConfigurePolicy(Host& h, const approval::ControlAccessPolicy& p) {
    return h.approvals_->Modes().Configure(p);
  }
  // The storage, consent-gate and diagnostics tests: the redactor (as pair
  // teaches it a code) and the bound consent-gate path with whether its
  // reader is kept.
  static redact::Redactor& Redactor(Host& h) { return h.redactor_; }
  static std::pair<std::string, bool> ConsentBinding(Host& h) {
    return {h.state_->Get().consentGateFile, h.approvals_->ConsentReader() != nullptr};
  }
  // Administrator capabilities and control.policy.
  static std::pair<bool, std::string> InputBlocked(Host& h) { return h.controllers_->InputGate().Blocked(); }
  // Set up as a pair or an enrolment leaves it, without saving.
  static void Enable(Host& h) {
    h.state_->Mutate([](state::Persisted& st, const state::State::SaveFn&) { st.enabled = true; });
  }
  static Status Configure(Host& h, const approval::ControlAccessPolicy& p) {
    return h.approvals_->Modes().Configure(p);
  }
  static approval::ControlAccessPolicy Policy(Host& h) { return h.approvals_->Policy(); }
  static std::map<std::string, bool> Admission(Host& h, const machine::MachineStatus& s) {
    return h.approvals_->AdministratorAdmission(s);
  }
  static size_t PolicyTimersWaiting(Host& h) { return h.approvals_->TimersWaiting(); }
  // What elevate.request does: the broker with a fresh state.
  static broker::ElevateResult Elevate(Host& h, const broker::Request& req) {
    const rt::ContextPtr ctx = rt::Background();
    return h.controllers_->Broker().Handle(ctx, h.controllers_->BrokerState(ctx), req);
  }
  // Enrolment: the person's stop, as pause and unpair make it.
  static void InterruptEnroll(Host& h) { (void)h.enroll_->Interrupt(); }
  // The first mark of the run's end, before its steps are waited for:
  // connections admitted earlier are still served.
  static void MarkStopping(Host& h) { h.life_.MarkStopping(*h.enroll_); }
};

namespace hosttest {

using namespace std::chrono_literals;
using ipc::testsupport::RawPeer;

const std::string kFakeMachine = std::string(HV_FAKES_BIN) + "/havelo-machine";

inline std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

template <class Cond>
bool Eventually(Cond cond, std::chrono::seconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A host on temporary folders with the fake havelo-machine, a fake clock
// and an owner check that accepts every peer.
class HostTest : public ::testing::Test {
 protected:
  HostTest() {
    cfg_.paths.stateDir = dir_.Join("state");
    cfg_.paths.logDir = dir_.Join("logs");
    cfg_.paths.runtimeDir = dir_.Join("run");
    cfg_.paths.socket = dir_.Join("run/agentd.sock");
    cfg_.version = "0.2.47";
    cfg_.osName = "darwin";
    cfg_.agentBinary = kFakeMachine;
    cfg_.clock = &clock_;
    cfg_.logf = [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mu_);
      logs_.push_back(line);
    };
    cfg_.ownerVerifier = [](const net::Conn&, const ipc::Peer&) { return Ok(); };
    // The fake records into the machine folder, which must exist.
    EXPECT_TRUE(fs::MkdirPrivate(MachineDir()));
    EXPECT_TRUE(fs::MkdirPrivate(cfg_.paths.stateDir));
    Script(R"({"run": {"sleep": 60}})");
  }
  ~HostTest() override { (void)StopRun(); }

  std::string MachineDir() const { return dir_.Join("state/machine"); }
  void Script(const std::string& json) const { std::ofstream(MachineDir() + "/script.json") << json; }
  std::vector<std::string> Words() const {
    std::vector<std::string> words;
    std::ifstream in(MachineDir() + "/calls.jsonl");
    for (std::string line; std::getline(in, line);) {
      auto v = json::Parse(line);
      words.emplace_back(v->Find("argv")->Items()[0].Text());
    }
    return words;
  }
  size_t Count(const std::string& word) const {
    size_t n = 0;
    for (const auto& w : Words()) n += w == word ? 1 : 0;
    return n;
  }
  std::vector<std::string> Logs() {
    std::lock_guard<std::mutex> lock(mu_);
    return logs_;
  }
  bool Logged(const std::string& line) {
    for (const auto& l : Logs()) {
      if (l == line) return true;
    }
    return false;
  }
  std::vector<std::string> AuditKinds() const {
    std::vector<std::string> kinds;
    std::ifstream in(dir_.Join("logs/audit.jsonl"));
    for (std::string line; std::getline(in, line);) {
      kinds.push_back(json::Decode<audit::Record>(line)->kind);
    }
    return kinds;
  }

  std::shared_ptr<Host> Make() {
    auto made = Host::New(cfg_);
    EXPECT_TRUE(made) << made.error().Message();
    return made ? *made : nullptr;
  }
  // Runs `h` on a task of its own; its result is in `ran_`.
  void StartRun(std::shared_ptr<Host> h) {
    running_ = std::move(h);
    std::tie(runCtx_, cancelRun_) = rt::WithCancel(rt::Background());
    ran_ = std::async(std::launch::async, [h = running_, c = runCtx_] { return h->Run(c); });
    // The start's log line follows the pid file and the start record.
    ASSERT_TRUE(Eventually([&] {
      for (const auto& l : Logs()) {
        if (l.rfind("host: started", 0) == 0) return true;
      }
      return false;
    }));
  }
  Status StopRun() {
    if (!running_) return Ok();
    cancelRun_();
    Status s = ran_.get();
    running_.reset();
    return s;
  }
  RawPeer Owner() {
    RawPeer p = RawPeer::Dial(cfg_.paths.socket);
    auto ok = p.Handshake(*ipc::ReadToken(cfg_.paths.TokenFile()));
    EXPECT_TRUE(ok && ok->ok) << (ok ? "" : ok.error().Message());
    return p;
  }
  // The next answer (events skipped) or the next event.
  static ipc::Message Answer(RawPeer& p) {
    for (;;) {
      auto m = p.Read(30s);
      EXPECT_TRUE(m);
      if (!m || m->event.empty()) return m ? *m : ipc::Message{};
    }
  }
  static std::optional<ipc::Message> Event(RawPeer& p, std::chrono::nanoseconds wait) {
    auto m = p.Read(wait);
    if (!m) return std::nullopt;
    return *m;
  }

  testsupport::TempDir dir_{"hv-host"};
  rt::FakeClock clock_;
  Config cfg_;
  std::mutex mu_;
  std::vector<std::string> logs_;
  std::shared_ptr<Host> running_;
  rt::ContextPtr runCtx_;
  rt::CancelFunc cancelRun_;
  std::future<Status> ran_;
};

}  // namespace hosttest
}  // namespace hv::agentd::host
