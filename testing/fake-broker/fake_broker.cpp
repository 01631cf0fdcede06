/*
 * Implements the test doubles and the harness that wires them to a broker. Each double guards its
 * state with its own mutex, records what it was called with, and answers from a replaceable
 * function or a default. The prompter and the elevator record a call before counting it, so a test
 * that waits on the count can then read the record. They also run the test's function after
 * releasing the lock, which lets that function block while other threads still inspect the double.
 */
#include "testing/fake-broker/fake_broker.h"

#include <algorithm>
#include <atomic>

namespace hv::testing::broker {

void CallLog::Count() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    calls_++;
  }
  // Waiters may be waiting for different counts, so all are woken and each checks its own
  // condition.
  cv_.notify_all();
}

size_t CallLog::Calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

void CallLog::AwaitCalls(size_t n) const {
  std::unique_lock<std::mutex> lock(mu_);
  // Returns at once when the count is already reached. There is no timeout, so a call that does
  // not come leaves the test waiting.
  cv_.wait(lock, [&] { return calls_ >= n; });
}

void FakePrompter::SetRespond(Respond r) {
  std::lock_guard<std::mutex> lock(mu_);
  respond_ = std::move(r);
}

FakePrompter::Respond FakePrompter::NoAnswer() {
  return [](const rt::ContextPtr& ctx, const b::Ask&) -> Result<b::Answer> {
    ctx->Wait();
    return ctx->Err().error();
  };
}

Result<b::Answer> FakePrompter::Confirm(const rt::ContextPtr& ctx, const b::Ask& ask) {
  Respond respond;
  {
    std::lock_guard<std::mutex> lock(mu_);
    asks_.push_back(ask);
    // Copied so that it can run without the lock. An answer such as NoAnswer may wait a long time,
    // and Asks or SetRespond would otherwise block behind it.
    respond = respond_;
  }
  calls.Count();
  if (!respond) return b::Answer{.allow = true, .remember = false};
  return respond(ctx, ask);
}

std::vector<b::Ask> FakePrompter::Asks() const {
  std::lock_guard<std::mutex> lock(mu_);
  return asks_;
}

std::function<void()> FakeInputGate::Hold(std::string reason) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    held_++;
    reasons_.push_back(std::move(reason));
  }
  // The flag is shared by all copies of the release function, so releasing one hold twice lowers
  // the count once. The function keeps a plain pointer to the gate, which must therefore outlive
  // it.
  auto once = std::make_shared<std::atomic<bool>>(false);
  return [this, once] {
    if (once->exchange(true)) return;
    std::lock_guard<std::mutex> lock(mu_);
    held_--;
  };
}

int FakeInputGate::Held() const {
  std::lock_guard<std::mutex> lock(mu_);
  return held_;
}

std::vector<std::string> FakeInputGate::Reasons() const {
  std::lock_guard<std::mutex> lock(mu_);
  return reasons_;
}

void FakeElevator::SetAvailable(bool ok, std::string why) {
  std::lock_guard<std::mutex> lock(mu_);
  available_ = ok;
  why_ = std::move(why);
}

void FakeElevator::SetRun(RunFn fn) {
  std::lock_guard<std::mutex> lock(mu_);
  run_ = std::move(fn);
}

std::pair<bool, std::string> FakeElevator::Available() {
  std::lock_guard<std::mutex> lock(mu_);
  return {available_, why_};
}

Result<b::Outcome> FakeElevator::Run(const rt::ContextPtr& ctx, const b::HelperRequest& req) {
  RunFn run;
  {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(req);
    run = run_;
  }
  calls.Count();
  if (!run) return b::Outcome{};
  return run(ctx, req);
}

Result<b::Outcome> FakeElevator::RunPinned(const rt::ContextPtr& ctx, const b::HelperRequest& req,
                                           std::string_view pin) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The pin is stored before Run counts the call, so it is there once AwaitCalls returns. Run
    // then records the request as for an unpinned call.
    pins_.emplace_back(pin);
  }
  return Run(ctx, req);
}

std::vector<b::HelperRequest> FakeElevator::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

std::vector<std::string> FakeElevator::Pins() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pins_;
}

Status FakeGrantStore::Add(const b::Grant& g) {
  std::lock_guard<std::mutex> lock(mu_);
  if (refuse_) return New("grant store refused the grant");
  grants_.push_back(g);
  return Ok();
}

std::vector<b::Grant> FakeGrantStore::List() {
  std::lock_guard<std::mutex> lock(mu_);
  return grants_;
}

void FakeGrantStore::Refuse() {
  std::lock_guard<std::mutex> lock(mu_);
  refuse_ = true;
}

void FakeGrantStore::Revoke(const std::string& principal, const std::string& op) {
  std::lock_guard<std::mutex> lock(mu_);
  std::erase_if(grants_,
                [&](const b::Grant& g) { return g.principal == principal && (op.empty() || g.op == op); });
}

Harness::Harness(const std::function<void(b::Config&)>& adjust) {
  audit_ = std::move(*agentd::audit::Log::Open(dir_.Join("audit.jsonl"), nullptr, {.clock = &clock}));
  b::Config cfg;
  cfg.manifest = std::move(*b::LoadManifest());
  // Set explicitly, so the broker is configured for the same platform on every machine that runs
  // the tests.
  cfg.goos = "linux";
  cfg.clock = &clock;
  cfg.prompter = &prompter;
  cfg.elevator = &elevator;
  cfg.gate = &gate;
  cfg.audit = audit_.get();
  cfg.grants = &grants;
  // Reads the state anew at each call, so a SetState between two steps of an operation is seen by
  // the next re-check.
  cfg.recheck = [this](const rt::ContextPtr&) {
    rechecks.Count();
    return State();
  };
  // Runs after the defaults are in place, so a test can replace any of them.
  if (adjust) adjust(cfg);
  broker_ = std::make_unique<b::Broker>(std::move(cfg));
}

void Harness::SetState(b::HostState s) {
  std::lock_guard<std::mutex> lock(mu_);
  state_ = std::move(s);
}

b::HostState Harness::State() const {
  std::lock_guard<std::mutex> lock(mu_);
  return state_;
}

std::vector<agentd::audit::Record> Harness::AuditRecords() const { return *audit_->Tail(0); }

}  // namespace hv::testing::broker
