/*
 * Lists USB devices in one common form from two sources: the JSON printed by system_profiler on
 * macOS, and the small files under /sys on Linux. USB resolves the platform and picks the source;
 * the macOS path runs the program through the runner and passes its output to
 * ParseSystemProfilerUSB, which walks the nested tree, while the Linux path reads a flat directory
 * through the probe. Both leave out entries without a product name and those that look like hubs.
 */
#include <map>
#include <span>
#include <utility>

#include "base/fmt/fmt.h"
#include "base/fs/path.h"
#include "base/text/text.h"
#include "tools/havelo-machine/internal/sysinfo/internal.h"

namespace hv::machine::sysinfo {

namespace {

// A missing key and a value of another type both give "", so one odd field does not cost the whole
// device.
std::string TextField(const json::Value& obj, std::string_view key) {
  const json::Value* v = obj.Find(key);
  return v != nullptr && v->IsString() ? std::string(v->Text()) : "";
}

// Matches the letters anywhere in the name and in any case: "USB2.0 Hub" and "Storage HUB
// controller" both count.
bool IsHub(std::string_view name) { return text::ToLower(name).find("hub") != std::string::npos; }

// Lists the entries of `items` and, after each, its own "_items", without
// recursion: the nesting comes from a program's output.
void Walk(const json::Value& items, std::vector<USBDevice>& out) {
  if (!items.IsArray()) return;
  // Each stack entry is a list and the index of its next item. The spans point into the JSON
  // values, which must outlive the walk.
  std::vector<std::pair<std::span<const json::Value>, size_t>> stack{{items.Items(), 0}};
  while (!stack.empty()) {
    auto& [list, next] = stack.back();
    if (next == list.size()) {
      stack.pop_back();
      continue;
    }
    // The index moves on before anything is pushed: emplace_back below may move the stack's
    // storage, after which `list` and `next` must not be used. `entry` stays valid, as it lies in
    // the JSON tree.
    const json::Value& entry = list[next++];
    if (!entry.IsObject()) continue;
    std::string name = TextField(entry, "_name");
    if (!name.empty() && !IsHub(name)) {
      out.push_back(USBDevice{TextField(entry, "manufacturer"), name, TextField(entry, "vendor_id"),
                              TextField(entry, "product_id"), ""});
    }
    const json::Value* children = entry.Find("_items");
    // Reached for hubs and unnamed entries too, so that devices behind them are still found. The
    // children go on top of the stack and are finished before the next sibling: in hub > (mouse >
    // inner), drive the order is mouse, inner, drive.
    if (children != nullptr && children->IsArray()) stack.emplace_back(children->Items(), 0);
  }
}

Result<std::vector<USBDevice>> DarwinUSB(proc::Runner& runner) {
  auto deadline = std::chrono::steady_clock::now() + detail::kProgramLimit;
  auto [ctx, cancel] = rt::WithDeadline(rt::Background(), deadline);
  auto out = detail::Output(runner, ctx, deadline, "system_profiler", {"SPUSBDataType", "-json"});
  // Ends the context on success and failure alike, before the result is looked at.
  cancel();
  if (!out) return out.error();
  return ParseSystemProfilerUSB(*out);
}

// The files end in a newline, so "046d\n" becomes "046d". An unreadable file gives "", the same as
// an empty one.
std::string SysfsText(Probe& probe, const std::string& dir, std::string_view name) {
  auto data = probe.ReadFile(fs::Join(dir, name));
  return data ? std::string(text::TrimSpace(*data)) : "";
}

}  // namespace

Result<std::vector<USBDevice>> ParseSystemProfilerUSB(std::string_view output) {
  using Listing = std::map<std::string, std::vector<std::map<std::string, json::Value>>>;
  // The type applies to all top-level keys, so a wrong shape under a key that is not used here
  // fails the decoding as well.
  Listing listing = HV_TRY(json::Decode<Listing>(output));
  std::vector<USBDevice> devices;
  auto it = listing.find("SPUSBDataType");
  if (it == listing.end()) return devices;
  for (const auto& bus : it->second) {
    // A bus is not a device itself; only what hangs below it is listed.
    auto items = bus.find("_items");
    if (items != bus.end()) Walk(items->second, devices);
  }
  return devices;
}

namespace detail {

// Devices under /sys/bus/usb/devices; interfaces ("1-1:1.0") have no
// idVendor and are passed over, hubs (class 09) are left out.
Result<std::vector<USBDevice>> LinuxUSB(Probe& probe) {
  const std::string base = "/sys/bus/usb/devices";
  std::vector<std::string> names = HV_TRY(probe.ListDir(base));
  std::vector<USBDevice> devices;
  for (const std::string& name : names) {
    std::string dir = fs::Join(base, name);
    std::string vendorId = SysfsText(probe, dir, "idVendor");
    if (vendorId.empty()) continue;
    std::string product = SysfsText(probe, dir, "product");
    // The class is needed besides the name, because a root hub can call itself "xHCI Host
    // Controller".
    if (product.empty() || IsHub(product) || SysfsText(probe, dir, "bDeviceClass") == "09") continue;
    std::string productId = SysfsText(probe, dir, "idProduct");
    // The files hold bare hex digits; the prefix gives them the form macOS uses, such as "0x046d".
    // An empty product ID stays empty, so that the JSON leaves it out instead of showing a lone
    // "0x".
    devices.push_back(USBDevice{SysfsText(probe, dir, "manufacturer"), product, "0x" + vendorId,
                                productId.empty() ? "" : "0x" + productId, ""});
  }
  return devices;
}

}  // namespace detail

Result<std::vector<USBDevice>> USB(const Platform& platform) {
  detail::Resolved r = detail::Resolve(platform);
  if (r.system == "darwin") return DarwinUSB(r.runner);
  if (r.system == "linux") return detail::LinuxUSB(r.probe);
  return Errorf("USB devices cannot be listed on %s", r.system);
}

}  // namespace hv::machine::sysinfo
