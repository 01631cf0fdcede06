// Feeds an arbitrary policy.json to Load. A policy it accepts must be
// usable (the policy in force, its tier, its environment) and its file
// form must load back to the same file form. A crash, a hang or a policy
// that does not survive its own file form is a finding.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs/fd.h"
#include "tools/havelo-machine/internal/policy/policy.h"

namespace {

using namespace hv::machine::policy;

void Require(bool ok) {
  if (!ok) std::abort();
}

const std::string& Folder() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/hv-policy-fuzz-XXXXXX";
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = Folder() + "/policy.json";
  Put(path, std::string_view(reinterpret_cast<const char*>(data), size));
  auto p = Load(path);
  if (!p) return 0;
  const hv::gotime::Time now = ClockFloor();
  (void)p->At(now).Effective(std::vector<std::string>{"exec", "files", "screen"});
  (void)p->TierAt(now);
  (void)p->FixedEnv();
  const std::string form = p->Encode();
  Put(path, form);
  auto again = Load(path);
  Require(again.has_value() && again->Encode() == form);
  return 0;
}
