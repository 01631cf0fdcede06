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
#include "base/rt/clock.h"

namespace hv::agentd::broker {
struct OpSpec;
}
namespace hv::agentd::dispatch {
template <class T>
struct MethodRow;
}

namespace hv::agentd::grants {

// What the methods need of the daemon besides the store. Each is called
// without any lock of this package held (the store's lock excepted, which
// none of them takes).
struct Deps {
  const rt::Clock* clock = nullptr;  // must outlive the grants
  // The operation of the manifest with this name, or null.
  std::function<const broker::OpSpec*(std::string_view op)> op;
  // One audit record of the person at this computer.
  std::function<void(std::string_view kind, std::string_view detail)> audit;
  // The status snapshot: both methods answer it.
  std::function<json::Value()> snapshot;
  // Has the broker judge the operation that runs under a grant again.
  std::function<void()> nudge;
};

class Grants {
 public:
  // The store at `path` (grants.json) with a fresh key; reads nothing.
  Grants(std::string path, Deps deps);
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

  const Deps deps_;
  GrantFile store_;  // its own lock
};

// The rows of grants.add and grants.revoke (owner only), answered by the
// Grants.
std::span<const dispatch::MethodRow<Grants>> MethodRows();

}  // namespace hv::agentd::grants
