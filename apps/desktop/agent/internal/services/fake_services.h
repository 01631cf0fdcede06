// A test double of the services: a clock of the test's, audit records
// kept as "kind detail" lines, log lines kept, nothing redacted, no agent
// status, no server, no supervisor, no run, no session. A test overrides what its fault needs.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/desktop/agent/internal/services/services.h"

namespace hv::agentd::services {

class FakeServices : public Services {
 public:
  // `clock` must outlive the fake.
  explicit FakeServices(const rt::Clock& clock) : clock_(clock) {}

  const rt::Clock& Clock() const override { return clock_; }
  Status AuditChecked(std::string_view kind, std::string_view detail) override {
    std::lock_guard<std::mutex> lock(mu_);
    audits_.push_back(std::string(kind) + " " + std::string(detail));
    return Ok();
  }
  void Log(const std::string& line) override {
    std::lock_guard<std::mutex> lock(mu_);
    logs_.push_back(line);
  }
  std::string Redact(std::string_view text) override { return std::string(text); }
  StatusRead ReadStatus(const rt::ContextPtr&, bool) override { return {}; }
  void Refresh(const rt::ContextPtr&) override {}
  void RefreshInBackground() override {}
  json::Value Snapshot() override { return json::Value(); }
  json::Value FullSnapshot() override { return json::Value(); }
  std::optional<machine::MachineStatus> Published() override { return std::nullopt; }
  std::map<std::string, std::string> SessionEnv() override { return {}; }
  std::optional<int> Subscribers(std::string_view) override { return std::nullopt; }
  void Broadcast(std::string_view, std::string) override {}
  machine::Supervisor* Supervisor() override { return nullptr; }
  void StopAfterAnswer() override {}
  bool Stopping() override { return false; }

  // What was audited and logged, in order.
  std::vector<std::string> Audits() {
    std::lock_guard<std::mutex> lock(mu_);
    return audits_;
  }
  std::vector<std::string> Logs() {
    std::lock_guard<std::mutex> lock(mu_);
    return logs_;
  }

 private:
  const rt::Clock& clock_;
  std::mutex mu_;
  std::vector<std::string> audits_;
  std::vector<std::string> logs_;
};

}  // namespace hv::agentd::services
