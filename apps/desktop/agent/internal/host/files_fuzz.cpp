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

#include "apps/desktop/agent/internal/host/control_modes.h"
#include "apps/desktop/agent/internal/host/grants.h"
#include "apps/desktop/agent/internal/host/state.h"
#include "base/crypto/crypto.h"
#include "base/fs/fd.h"
#include "base/json/record.h"

namespace {

using namespace hv::agentd::host;

void Require(bool ok) {
  if (!ok) std::abort();
}

const std::string& Folder() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/hv-host-files-fuzz-XXXXXX";
    Require(::mkdtemp(tmpl) != nullptr);
    return std::string(tmpl);
  }();
  return dir;
}

void Put(const std::string& path, std::string_view text) {
  hv::fs::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  Require(fd.Get() >= 0);
  Require(hv::fs::WriteAll(fd.Get(), text, path).has_value());
}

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
      Put(path, in);
      (void)hv::json::Encode(LoadState(path));
      break;
    }
    case 1: {
      const std::string path = Folder() + "/control-access.json";
      Put(path, in);
      auto modes = NewHostControlModes(path);
      Require(modes.has_value());
      // What it kept is the default or a policy that validates.
      Require(ValidateControlPolicy((*modes)->Snapshot()).has_value());
      (void)(*modes)->PolicyBlocks();
      break;
    }
    default: {
      const std::string path = Folder() + "/grants.json";
      Put(path, (data[0] & 3) == 2 ? std::string(in) : Envelope(in));
      GrantFile store(path, hv::rt::RealClock(), kKey);
      for (const auto& g : store.List()) {
        // Every grant read back lives no longer than a grant may.
        Require(g.expiresAt.Sub(g.createdAt) <= GrantFile::kMaxLife);
      }
      break;
    }
  }
  return 0;
}
