// storage.unlock, and its registration with audit.tail and diag.export.
#include <memory>
#include <string>
#include <string_view>

#include "apps/desktop/agent/internal/dispatch/decode.h"
#include "apps/desktop/agent/internal/dispatch/dispatch.h"
#include "apps/desktop/agent/internal/host/host.h"
#include "apps/desktop/agent/internal/machine/supervisor.h"
#include "base/crypto/crypto.h"
#include "wire/agentd/storage.h"

namespace hv::agentd::host {

namespace {

// Builds the reply of a method that has only success to report: Flag("unlocked") gives
// {"unlocked": true}.
json::Value Flag(std::string key) {
  json::Value v = json::Value::Object();
  v.Set(std::move(key), json::Value::Bool(true));
  return v;
}

}  // namespace

// The handlers keep the bare pointer `h`, so the host must outlive their use by the dispatcher.
// The first registration that fails ends the call, and those made before it are not undone here.
Status Host::RegisterStorageMethods(dispatch::Dispatcher& d, Host* h) {
  using P = dispatch::ParamShape;
  namespace w = wire::agentd;
  HV_TRY(d.Register({w::kStorageUnlock, dispatch::kOwner, P::Record},
                    [h](const rt::ContextPtr&, const ipc::Peer&, std::string_view params) {
                      return h->StorageUnlock(params);
                    }));
  HV_TRY(d.Register({w::kAuditTail, dispatch::kOwnerUser, P::Record},
                    [h](const rt::ContextPtr&, const ipc::Peer&, std::string_view params) {
                      return h->AuditTail(params);
                    }));
  auto diag = [h](const rt::ContextPtr&, const ipc::Peer&, std::string_view params) -> Result<json::Value> {
    w::DiagExportParams p;
    HV_TRY(dispatch::decode(params, p));
    return h->exportDiagnostics(p.path);
  };
  return d.Register({w::kDiagExport, dispatch::kOwner, P::Record}, diag);
}

Result<json::Value> Host::StorageUnlock(std::string_view params) {
  wire::agentd::StorageUnlockParams p;
  HV_TRY(dispatch::decode(params, p));
  // Only the one canonical spelling of 32 bytes: the key is also a text
  // the redactor masks, and another spelling of it would slip past.
  auto key = crypto::Base64Decode(p.key, crypto::Base64::Std);
  // Encoding the bytes again finds other spellings. 32 bytes take 43 characters and one "=", and
  // the last character carries just 4 key bits, so endings "A=" and "B=" can stand for the same
  // key; only "A=" comes back from the encoder.
  if (!key || key->size() != machine::kStorageKeySize || crypto::Base64Encode(*key) != p.key) {
    return ipc::NewError("bad_request", "invalid storage unlock key");
  }
  // Before the key is used, so that an error or log line from the steps below is already masked.
  redactor_.Add(p.key);
  if (Status set = agent_->SetStorageKey(*key); !set) {
    if (Is(set.error(), machine::ErrOtherStorageKey)) {
      return ipc::NewError("bad_request", "storage is already unlocked; reopen Havelo to change it");
    }
    return set.error();
  }
  Audit("storage.password-unlocked", "password-encrypted machine storage; key kept in memory only");
  machine::Supervisor* sup = nullptr;
  {
    // The lock covers only the pointer read; Kick runs after it is released. With no supervisor
    // yet, the key is set all the same and there is nothing to wake.
    std::lock_guard<std::mutex> lock(mu_);
    sup = supervisor_.get();
  }
  if (sup != nullptr) sup->Kick();
  return Flag("unlocked");
}

}  // namespace hv::agentd::host
