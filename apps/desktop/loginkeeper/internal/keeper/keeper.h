// loginkeeper: makes Havelo Remote the installation's login item, retiring
// the older per-user launch agent of the daemon first, and reports the
// login item's state. It works only from inside the desktop application's
// bundle.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "apps/desktop/platform/platform.h"

namespace hv::desktop::keeper {

// The desktop application's bundle identifier.
inline constexpr std::string_view kAppBundleID = "com.havelo.quillbrook";

// The three refusals the tool reports (only their texts are printed).
inline const Sentinel ErrNotInBundle{"Run the service manager from the signed Havelo.app bundle."};
inline const Sentinel ErrUnknownOperation{"Unknown service operation."};
inline const Sentinel ErrRetireFailed{"Could not retire the previous Havelo login agent. Retry setup."};

// The login item's state word: "not-registered", "enabled",
// "approval-required", "not-found", or "unknown".
std::string_view StateWord(const Result<int>& state);

// The status output: compact JSON, no newline.
std::string StatusJSON(const Result<int>& state);

struct Options {
  // The user's home folder (for the old launch agent's definition).
  std::string home;
};

// Run is the whole program after its own path: the exit status.
int Run(const std::vector<std::string>& args, const platform::Platform& p, const Options& opts,
        std::ostream& out, std::ostream& err);

}  // namespace hv::desktop::keeper
