// Feeds arbitrary command lines to the Android guard and the adb server
// check. Words are separated by NUL bytes; the first byte picks the tier
// and the fixed port. Every refusal must be the guard's own; a crash, a
// hang or another error is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tools/havelo-machine/internal/policy/internal.h"
#include "tools/havelo-machine/internal/policy/policy.h"

namespace {

using namespace hv::machine::policy;

void Require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::vector<std::string> argv;
  size_t start = 0;
  for (size_t i = 0; i <= in.size(); ++i) {
    if (i == in.size() || in[i] == '\0') {
      argv.emplace_back(in.substr(start, i - start));
      start = i + 1;
    }
  }
  // Most inputs are adb command lines; a few keep their own program.
  if ((data[0] & 0x80) == 0) argv.insert(argv.begin(), "adb");

  Policy p;
  p.tier = (data[0] & 1) ? "QaTablet" : "Default";
  p.fileRoots = {"/Users/qa/x"};
  p.adbServerPort = (data[0] & 2) ? 5038 : 0;

  if (auto st = p.CheckAndroidCommand(argv); !st) Require(hv::IsExactly(st.error(), ErrAndroidDenied));
  if (auto st = p.CheckAdbServer(argv); !st) Require(hv::Is(st.error(), ErrAdbServerFixed));
  if (auto words = androidWords(in); words) Require(!words->empty());
  return 0;
}
