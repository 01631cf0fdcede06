// Feeds arbitrary `system_profiler SPUSBDataType -json` output to the USB
// reader. Every device it lists has a name without "hub" in any case, and
// the list writes as JSON. A crash, a hang or a broken rule is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json/record.h"
#include "base/text/text.h"
#include "tools/havelo-machine/internal/sysinfo/sysinfo.h"

namespace {

void Require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto devices = hv::machine::sysinfo::ParseSystemProfilerUSB(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (!devices) return 0;
  for (const auto& d : *devices) {
    Require(!d.product.empty() && hv::text::ToLower(d.product).find("hub") == std::string::npos);
    Require(d.serial.empty());
  }
  Require(hv::json::Parse(hv::json::Encode(*devices)).has_value());
  return 0;
}
