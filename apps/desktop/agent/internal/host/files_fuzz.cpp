// Feeds arbitrary content to the readers of the daemon's stored files:
// state.json, control-access.json and grants.json, the last both as a
// whole file and as the grants list inside an envelope whose integrity
// code is right (so the list itself is read). The first byte picks which.
// A crash, a hang or a read that keeps what it should have ignored is a
// finding.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "apps/desktop/agent/internal/approval/blocks.h"
#include "apps/desktop/agent/internal/approval/control_modes.h"
#include "apps/desktop/agent/internal/grants/grants.h"
#include "apps/desktop/agent/internal/host/state.h"
#include "base/crypto/crypto.h"
#include "base/json/record.h"
#include "testing/support/fuzz_files.h"

namespace {

using namespace hv::agentd::host;
using hv::agentd::grants::GrantFile;

const std::string& Folder() { return hv::testsupport::FuzzFolder("hv-host-files-fuzz"); }

const std::string kKey(32, 'k');

// The envelope the store writes around a grants list: the same label and
// code as the store's own.
std::string Envelope(std::string_view list) {
  hv::crypto::HmacSha256Hash h(kKey);
  h.Update("havelo-grants\n").Update(list);
  return R"({"v":2,"grants":)" + std::string(list) + R"(,"mac":")" + hv::crypto::HexEncode(h.Final()) + "\"}";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] & 3) {
    case 0: {
      const std::string path = Folder() + "/state.json";
      hv::testsupport::FuzzPut(path, in);
      (void)hv::json::Encode(LoadState(path).st);
      break;
    }
    case 1: {
      const std::string path = Folder() + "/control-access.json";
      hv::testsupport::FuzzPut(path, in);
      auto modes = hv::agentd::approval::NewHostControlModes(path);
      hv::testsupport::FuzzRequire(modes.has_value());
      // What it kept is the default or a policy that validates.
      hv::testsupport::FuzzRequire(hv::agentd::approval::ValidateControlPolicy((*modes)->Snapshot()).has_value());
      (void)hv::agentd::approval::PolicyBlockedPrincipals((*modes)->Snapshot());
      break;
    }
    default: {
      const std::string path = Folder() + "/grants.json";
      hv::testsupport::FuzzPut(path, (data[0] & 3) == 2 ? std::string(in) : Envelope(in));
      GrantFile store(path, hv::rt::RealClock(), kKey);
      for (const auto& g : store.List()) {
        // Every grant read back lives no longer than a grant may.
        hv::testsupport::FuzzRequire(g.expiresAt.Sub(g.createdAt) <= GrantFile::kMaxLife);
      }
      break;
    }
  }
  return 0;
}
