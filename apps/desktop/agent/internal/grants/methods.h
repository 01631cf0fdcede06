// Standing grants as the daemon serves them: the grant store and the
// methods grants.add and grants.revoke.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "apps/desktop/agent/internal/grants/grants.h"
#include "base/error/error.h"
#include "base/json/json.h"

namespace hv::agentd::broker {
struct OpSpec;
}
namespace hv::agentd::dispatch {
template <class T>
struct MethodRow;
}
namespace hv::agentd::services {
class Services;
}

namespace hv::agentd::grants {

// The broker as the grants' methods reach it; made after the grants, whose
// store it reads. Called without any lock of this package held (the
// store's lock excepted, which neither takes).
class BrokerView {
 public:
  virtual ~BrokerView() = default;
  // The operation of the manifest with this name, or null.
  virtual const broker::OpSpec* Op(std::string_view op) = 0;
  // Has the broker judge the operation that runs under a grant again.
  virtual void Nudge() = 0;
};

class Grants {
 public:
  // The store at `path` (grants.json) with a fresh key; reads nothing.
  // `services` and `broker` must outlive the grants' methods; both methods
  // answer the status snapshot.
  Grants(std::string path, services::Services& services, BrokerView& broker);
  Grants(const Grants&) = delete;
  Grants& operator=(const Grants&) = delete;

  // The store, which the broker reads before every decision.
  GrantFile& Store() { return store_; }

 private:
  friend std::span<const dispatch::MethodRow<Grants>> MethodRows();

  // grants.add: a grant of an operation that admits standing grants for
  // 1 to GrantFile::kMaxLife hours, audited; bad_request otherwise.
  Result<json::Value> Add(std::string_view params);
  // grants.revoke: the principal's grant of `op` (all of them when empty),
  // then the broker judges again, audited.
  Result<json::Value> Revoke(std::string_view params);

  services::Services& services_;
  BrokerView& broker_;
  GrantFile store_;  // its own lock
};

// The rows of grants.add and grants.revoke (owner only), answered by the
// Grants.
std::span<const dispatch::MethodRow<Grants>> MethodRows();

}  // namespace hv::agentd::grants
