// storage.unlock: the key of the machine agent's password-encrypted
// storage, kept in memory only.
#include "apps/desktop/agent/internal/dispatch/decode.h"
#include "apps/desktop/agent/internal/ipc/ipc.h"
#include "apps/desktop/agent/internal/machine/machine.h"
#include "apps/desktop/agent/internal/machine/supervisor.h"
#include "apps/desktop/agent/internal/redact/redact.h"
#include "apps/desktop/agent/internal/services/services.h"
#include "apps/desktop/agent/internal/storage/storage.h"
#include "base/crypto/crypto.h"
#include "base/json/record.h"
#include "wire/agentd/storage.h"

namespace hv::agentd::storage {

Storage::Storage(services::Services& services, audit::Log& log, redact::Redactor& redactor,
                 std::shared_ptr<machine::Agent> agent, std::string logFile)
    : services_(services),
      log_(log),
      redactor_(redactor),
      agent_(std::move(agent)),
      logFile_(std::move(logFile)) {}

Result<json::Value> Storage::Unlock(std::string_view params) {
  wire::agentd::StorageUnlockParams p;
  HV_TRY(dispatch::decode(params, p));
  // Only the one canonical spelling of 32 bytes: the key is also a text
  // the redactor masks, and another spelling of it would slip past.
  auto key = crypto::Base64Decode(p.key, crypto::Base64::Std);
  if (!key || key->size() != machine::kStorageKeySize || crypto::Base64Encode(*key) != p.key) {
    return ipc::NewError("bad_request", "invalid storage unlock key");
  }
  redactor_.Add(p.key);
  if (Status set = agent_->SetStorageKey(*key); !set) {
    if (Is(set.error(), machine::ErrOtherStorageKey)) {
      return ipc::NewError("bad_request", "storage is already unlocked; reopen Havelo to change it");
    }
    return set.error();
  }
  services_.Audit("storage.password-unlocked", "password-encrypted machine storage; key kept in memory only");
  if (machine::Supervisor* sup = services_.Supervisor()) sup->Kick();
  return json::ToValue(wire::agentd::StorageUnlockAnswer{});
}

}  // namespace hv::agentd::storage
