// consent.configure: binds the reader of the desktop application's
// consent-gate file, once, to the path the application names.
#include <memory>
#include <string>
#include <string_view>

#include "apps/desktop/agent/internal/approval/approvals.h"
#include "apps/desktop/agent/internal/approval/consent_gate.h"
#include "apps/desktop/agent/internal/dispatch/decode.h"
#include "apps/desktop/agent/internal/ipc/ipc.h"
#include "apps/desktop/agent/internal/state/state.h"
#include "base/fs/path.h"
#include "wire/agentd/storage.h"

namespace hv::agentd::approval {

namespace {

constexpr std::string_view kConsentGateName = "consent-gate.json";

json::Value Configured() {
  json::Value v = json::Value::Object();
  v.Set("configured", json::Value::Bool(true));
  return v;
}

}  // namespace

Result<json::Value> Approvals::ConsentConfigure(std::string_view params) {
  wire::agentd::ConsentConfigureParams p;
  HV_TRY(dispatch::decode(params, p));
  if (p.path.empty() || p.path[0] != '/' || fs::Base(p.path) != kConsentGateName) {
    return ipc::NewError("bad_request", "invalid consent gate path");
  }
  const std::string path = fs::Clean(p.path);

  // Held throughout, so that two binds cannot both pass the check.
  std::lock_guard<std::mutex> configuring(configureMu_);
  const std::string bound = state_.Get().consentGateFile;
  if (!bound.empty() && bound != path)
    return ipc::NewError("bad_request", "consent gate path is already bound");
  if (ConsentReader()) return Configured();
  auto reader = std::make_shared<ConsentGate>(path, clock_);
  // A reader is kept only once the path is on disk; the path stays in
  // memory either way, so a retry with it makes the reader again.
  HV_TRY(state_.SetConsentGateFile(path));
  std::lock_guard<std::mutex> lock(mu_);
  consent_ = std::move(reader);
  return Configured();
}

}  // namespace hv::agentd::approval
