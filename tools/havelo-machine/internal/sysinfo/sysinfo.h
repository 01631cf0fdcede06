// What the service may learn about this computer (system facts, USB
// devices), and two small things done on its behalf: desktop notices and
// Wake-on-LAN packets. Nothing is cached; every call asks the system.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"
#include "base/json/record.h"

namespace hv::proc {
class Runner;
}
namespace hv::rt {
class Clock;
}

namespace hv::machine::sysinfo {

// A list written as null while it is empty, as the facts record wants.
template <class T>
struct NullableList : std::vector<T> {
  using std::vector<T>::vector;
};

struct OSInfo {
  std::string name;
  std::string version;
  std::string kernel;
  std::string build;
  std::string arch;

  static constexpr auto JsonFields() {
    return json::Fields(json::F("name", &OSInfo::name), json::F("version", &OSInfo::version),
                           json::F("kernel", &OSInfo::kernel, json::kOmitEmpty),
                           json::F("build", &OSInfo::build, json::kOmitEmpty),
                           json::F("arch", &OSInfo::arch));
  }
};

struct CPUInfo {
  std::string model;
  int64_t cores = 0;

  static constexpr auto JsonFields() {
    return json::Fields(json::F("model", &CPUInfo::model), json::F("cores", &CPUInfo::cores));
  }
};

struct Disk {
  std::string mount;
  uint64_t totalBytes = 0;
  uint64_t freeBytes = 0;

  static constexpr auto JsonFields() {
    return json::Fields(json::F("mount", &Disk::mount),
                           json::F("totalBytes", &Disk::totalBytes),
                           json::F("freeBytes", &Disk::freeBytes));
  }
};

struct Session {
  std::string type;
  std::string user;
  bool locked = false;

  static constexpr auto JsonFields() {
    return json::Fields(json::F("type", &Session::type), json::F("user", &Session::user),
                           json::F("locked", &Session::locked));
  }
};

struct Software {
  std::string name;
  std::string version;
  std::string source;

  static constexpr auto JsonFields() {
    return json::Fields(json::F("name", &Software::name),
                           json::F("version", &Software::version, json::kOmitEmpty),
                           json::F("source", &Software::source));
  }
};

struct NetIf {
  std::string name;
  std::string mac;
  std::vector<std::string> ipv4;

  static constexpr auto JsonFields() {
    return json::Fields(json::F("name", &NetIf::name), json::F("mac", &NetIf::mac, json::kOmitEmpty),
                           json::F("ipv4", &NetIf::ipv4, json::kOmitEmpty));
  }
};

struct USBDevice {
  std::string vendor;
  std::string product;
  std::string vendorId;
  std::string productId;
  std::string serial;  // never filled and never written

  static constexpr auto JsonFields() {
    return json::Fields(json::F("vendor", &USBDevice::vendor, json::kOmitEmpty),
                           json::F("product", &USBDevice::product, json::kOmitEmpty),
                           json::F("vendorId", &USBDevice::vendorId, json::kOmitEmpty),
                           json::F("productId", &USBDevice::productId, json::kOmitEmpty));
  }
};

inline constexpr size_t kMaxSoftware = 2000;

struct Facts {
  OSInfo os;
  std::string hostname;
  CPUInfo cpu;
  uint64_t memoryBytes = 0;
  NullableList<Disk> disks;
  Session session;
  NullableList<Software> software;
  NullableList<NetIf> network;
  NullableList<USBDevice> usb;
  std::string collectedAt;  // UTC, whole seconds

  static constexpr auto JsonFields() {
    return json::Fields(
        json::F("os", &Facts::os), json::F("hostname", &Facts::hostname), json::F("cpu", &Facts::cpu),
        json::F("memoryBytes", &Facts::memoryBytes), json::F("disks", &Facts::disks),
        json::F("session", &Facts::session), json::F("software", &Facts::software),
        json::F("network", &Facts::network), json::F("usb", &Facts::usb),
        json::F("collectedAt", &Facts::collectedAt));
  }
};

inline const Sentinel ErrTooManyNotices{"too many desktop notices in flight; this one was dropped"};

class Probe;
class Launcher;

// Where the system is reached from. Unset members take this build's
// system name and the real runner, probe, launcher and clock; tests set
// them to run another system's variant against fakes.
struct Platform {
  std::string system;  // "darwin", "linux"
  proc::Runner* runner = nullptr;
  Probe* probe = nullptr;
  Launcher* launcher = nullptr;
  const rt::Clock* clock = nullptr;
};

// The facts of this computer; `locked` is the login session's lock state
// as the desktop backend sees it. Never fails: what cannot be read stays
// empty.
Facts Collect(bool locked, const Platform& platform = {});

// The USB devices, hubs left out (their children kept).
Result<std::vector<USBDevice>> USB(const Platform& platform = {});

// Starts a desktop notice and returns once its process runs. At most 4
// notices are in flight in the process; each is killed after 15 s.
Status Notify(std::string_view title, std::string_view message, const Platform& platform = {});
// How many notice processes run now.
int NoticesInFlight();
// The program and arguments of a macOS notice. The texts (cleaned of NULs
// and cut to 512 code points) reach the script only as arguments.
std::vector<std::string> DarwinNotifyArgv(std::string_view title, std::string_view message);

// Sends a Wake-on-LAN packet for `mac` to `broadcast` (255.255.255.255
// when empty), UDP port 9. Both addresses are checked before any socket.
Status WOL(std::string_view mac, std::string_view broadcast);

// The checked pieces of WOL, for callers and tests that send elsewhere.
struct WakeTarget {
  std::array<uint8_t, 102> packet{};
  std::array<uint8_t, 4> address{};  // IPv4, network order
};
inline constexpr uint16_t kWakePort = 9;
Result<WakeTarget> PrepareWOL(std::string_view mac, std::string_view broadcast);
Status SendWOL(const WakeTarget& target, uint16_t port);

// Reads `system_profiler SPUSBDataType -json` output.
Result<std::vector<USBDevice>> ParseSystemProfilerUSB(std::string_view output);

}  // namespace hv::machine::sysinfo

namespace hv::json {
template <class T>
struct Codec<machine::sysinfo::NullableList<T>> {
  static std::string_view Name() { return "array"; }
  static Status Read(const Value& v, machine::sysinfo::NullableList<T>& out, const Ctx& ctx) {
    return Codec<std::vector<T>>::Read(v, out, ctx);
  }
  static Value ToValue(const machine::sysinfo::NullableList<T>& l) {
    return l.empty() ? Value::Null() : Codec<std::vector<T>>::ToValue(l);
  }
  static bool Empty(const machine::sysinfo::NullableList<T>& l) { return l.empty(); }
};
}  // namespace hv::json
