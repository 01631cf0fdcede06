// The elevator the broker gets when a helper pin is configured: before
// anything runs, the elevation helper on disk must be the one this build
// shipped with.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "apps/desktop/agent/internal/broker/broker.h"
#include "base/error/error.h"
#include "base/proc/runner.h"
#include "base/rt/context.h"

namespace hv::agentd::controllers {

inline constexpr const char* kHelperMissing = "the elevation helper is missing from this Havelo install";

class Pinned final : public broker::Elevator {
 public:
  // `inner` runs the helper at `path`; `sum` is the helper pin. `runner`
  // runs the code-signing check of a code-signing pin (the real program
  // when null).
  Pinned(std::shared_ptr<broker::Elevator> inner, std::string path, std::string sum,
         std::shared_ptr<proc::Runner> runner = nullptr);

  // Not available with the reason of a failed check; otherwise what the
  // inner elevator answers. Checks the file anew at every call.
  std::pair<bool, std::string> Available() override;

  // An inner elevator that runs pinned helpers itself gets the pin and
  // checks its own copy; any other runs only after the check passed.
  Result<broker::Outcome> Run(const rt::ContextPtr& ctx, const broker::HelperRequest& req) override;

  // The helper at `path` against the pin: kHelperMissing when there is no
  // file, "the elevation helper cannot be read: %v" when it cannot be
  // opened, else VerifyPinned's result.
  Status check() const;  // NOLINT(readability-identifier-naming)

 private:
  std::shared_ptr<broker::Elevator> inner_;
  std::string path_;
  std::string sum_;
  std::shared_ptr<proc::Runner> runner_;
};

}  // namespace hv::agentd::controllers
