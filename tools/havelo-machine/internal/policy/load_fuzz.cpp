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

#include "testing/support/fuzz_files.h"
#include "tools/havelo-machine/internal/policy/policy.h"

namespace {

using namespace hv::machine::policy;

const std::string& Folder() { return hv::testsupport::FuzzFolder("hv-policy-fuzz"); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = Folder() + "/policy.json";
  hv::testsupport::FuzzPut(path, std::string_view(reinterpret_cast<const char*>(data), size));
  auto p = Load(path);
  if (!p) return 0;
  const hv::gotime::Time now = ClockFloor();
  (void)p->At(now).Effective(std::vector<std::string>{"exec", "files", "screen"});
  (void)p->TierAt(now);
  (void)p->FixedEnv();
  const std::string form = p->Encode();
  hv::testsupport::FuzzPut(path, form);
  auto again = Load(path);
  hv::testsupport::FuzzRequire(again.has_value() && again->Encode() == form);
  return 0;
}
