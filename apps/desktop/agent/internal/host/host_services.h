// The services every feature package receives of the host.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "apps/desktop/agent/internal/host/host.h"
#include "apps/desktop/agent/internal/services/services.h"

namespace hv::agentd::host {

// How long after the shutdown method's answer the run stops.
inline constexpr std::chrono::milliseconds kStopAfterAnswer{100};

class Host::ServicesImpl final : public services::Services {
 public:
  // `h` must outlive the object.
  explicit ServicesImpl(Host& h) : h_(h) {}

  const rt::Clock& Clock() const override { return h_.clock_; }
  // Actor kOwnerActor.
  Status AuditChecked(std::string_view kind, std::string_view detail) override;
  void Log(const std::string& line) override { h_.LogLine(line); }
  std::string Redact(std::string_view text) override;
  services::StatusRead ReadStatus(const rt::ContextPtr& ctx, bool reuse) override;
  void Refresh(const rt::ContextPtr& ctx) override { h_.Refresh(ctx); }
  void RefreshInBackground() override;
  json::Value Snapshot() override;
  json::Value FullSnapshot() override;
  std::optional<machine::MachineStatus> Published() override;
  // Empty once the host is being destroyed: a prompt that outlives its
  // request never reaches the person's package after it has gone.
  std::map<std::string, std::string> SessionEnv() override {
    std::shared_ptr<Host> self = h_.weak_from_this().lock();
    return self ? self->SessionEnv() : std::map<std::string, std::string>{};
  }
  std::optional<int> Subscribers(std::string_view role) override;
  void Broadcast(std::string_view name, std::string data) override;
  machine::Supervisor* Supervisor() override;
  void StopAfterAnswer() override;
  bool Stopping() override;

 private:
  Host& h_;
};

}  // namespace hv::agentd::host
