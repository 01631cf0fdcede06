// Where an end-to-end test lays out an installation of the daemon and the
// desktop application's double so that the daemon can grant the double the
// owner role: it pins its owner only in folders that root owns and no
// other user may write, from the application up to "/".
#pragma once

#include <unistd.h>

#include <initializer_list>
#include <string>

#include "apps/desktop/agent/internal/ownerid/ownerid.h"

namespace hv::e2e {

// Whether `dir` and every folder above it are root's and closed to other
// writers, as the daemon's owner check wants them.
inline bool ClosedToOthers(const std::string& dir) {
  auto chain = agentd::ownerid::statChain(dir);
  if (!chain) return false;
  auto walk = agentd::ownerid::acceptReleaseWalk("linux", *chain, ::geteuid(), nullptr);
  return walk && !*walk;
}

// The folder to make the test's own private folder in: beside the test
// program (`programDir`) when that qualifies; else, for root, the first of
// a few system folders that does. A test not run by root gets the
// program's folder: no folder of its own can qualify.
inline std::string OwnerInstallBase(const std::string& programDir) {
  if (ClosedToOthers(programDir) || ::geteuid() != 0) return programDir;
  for (const char* system : {"/var/lib", "/var/cache", "/root"}) {
    if (ClosedToOthers(system)) return system;
  }
  return programDir;
}

// Why a test that needs the owner role cannot have it here, for its skip
// message: only root can lay out such an installation.
inline constexpr const char* kNoOwnerWhenNotRoot =
    "the owner role needs an installation in folders root owns; run as root to cover it: ";

}  // namespace hv::e2e
