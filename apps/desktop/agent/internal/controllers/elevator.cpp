/*
 * Puts a check of the helper file in front of another elevator. Available and Run open and verify
 * the file anew at each call, but Run leaves the check to an inner elevator that can take the pin
 * itself.
 */
#include "apps/desktop/agent/internal/controllers/elevator.h"

#include <fcntl.h>

#include <cerrno>

#include "apps/desktop/agent/internal/broker/pin.h"
#include "base/fmt/fmt.h"
#include "base/fs/fd.h"
#include "base/fs/fs.h"

namespace hv::agentd::controllers {

Pinned::Pinned(std::shared_ptr<broker::Elevator> inner, std::string path, std::string sum,
               std::shared_ptr<proc::Runner> runner)
    : inner_(std::move(inner)), path_(std::move(path)), sum_(std::move(sum)), runner_(std::move(runner)) {}

Status Pinned::check() const {  // NOLINT(readability-identifier-naming)
  fs::Fd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (fd.Get() < 0) {
    const int errnum = errno;
    // Only ENOENT counts as missing. A regular file in the middle of the path gives ENOTDIR, which
    // is reported as unreadable.
    if (errnum == ENOENT) return hv::New(kHelperMissing);
    return Errorf("the elevation helper cannot be read: %v", fs::PathErr("open", path_, errnum));
  }
  return broker::VerifyPinned(broker::OpenFile{fd.Get(), path_}, sum_, runner_.get());
}

std::pair<bool, std::string> Pinned::Available() {
  if (Status st = check(); !st) return {false, st.error().Message()};
  return inner_->Available();
}

Result<broker::Outcome> Pinned::Run(const rt::ContextPtr& ctx, const broker::HelperRequest& req) {
  // Such an elevator is served even when nothing exists at path_.
  if (auto* own = dynamic_cast<broker::PinnedElevator*>(inner_.get())) return own->RunPinned(ctx, req, sum_);
  HV_TRY(check());
  return inner_->Run(ctx, req);
}

}  // namespace hv::agentd::controllers
