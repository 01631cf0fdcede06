// The owner's local policy (policy.json): which capabilities, folders and
// command lines the service may use, the tier names, the time-boxed
// FullControl mode, the QaTablet preset and the Android command guard with
// the adb server environment. Nothing here logs; only Load and Save touch
// a file.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "base/time/time.h"
#include "base/json/record.h"

namespace hv::rt {
class Clock;
}

namespace hv::machine::policy {

// Every refusal of the Android command guard, tested by identity.
inline const Sentinel ErrAndroidDenied{"android command denied or cannot be classified safely"};
// Wrapped by the refusals of CheckAdbServer.
inline const Sentinel ErrAdbServerFixed{"this machine's policy fixes the adb server"};

// The remote marker set in every program started for a remote caller.
inline constexpr std::string_view kRemoteMarkerEnv = "HVMACHINE_REMOTE";
// The variables that point adb at a server, in this order.
inline constexpr std::array<std::string_view, 3> kAdbServerEnv{
    "ANDROID_ADB_SERVER_PORT", "ANDROID_ADB_SERVER_ADDRESS", "ADB_SERVER_SOCKET"};

// Tier names as TierAt reports them.
inline constexpr std::string_view kTierFullControl = "FullControl";
inline constexpr std::string_view kTierQaTablet = "QaTablet";
inline constexpr std::string_view kTierDefault = "Default";
inline constexpr std::string_view kTierStandard = "Standard";

// The longest FullControl time box, and the one OpenFullControl uses for
// a zero duration.
inline constexpr std::chrono::hours kMaxFullControl{24};
inline constexpr std::chrono::hours kDefaultFullControl{4};

// A clock that reads earlier than this instant (2025-01-01T00:00:00Z) is
// unusable for the time box.
gotime::Time ClockFloor();

// A list of texts that remembers whether it was ever set: the file tells
// an unset list (null) from an empty one ([]). Default-constructed (also
// `StringList x{}`) it is unset; StringList::Empty() is the set, empty
// list. Adding an item sets it.
class StringList {
 public:
  StringList() = default;
  StringList(std::initializer_list<std::string> items) : items_(items), set_(true) {}
  explicit StringList(std::vector<std::string> items) : items_(std::move(items)), set_(true) {}
  static StringList Empty() { return StringList(std::vector<std::string>{}); }

  bool IsNull() const { return !set_; }
  const std::vector<std::string>& Items() const { return items_; }
  operator const std::vector<std::string>&() const { return items_; }  // NOLINT: reads as a list

  bool empty() const { return items_.empty(); }
  size_t size() const { return items_.size(); }
  const std::string& operator[](size_t i) const { return items_[i]; }
  std::vector<std::string>::const_iterator begin() const { return items_.begin(); }
  std::vector<std::string>::const_iterator end() const { return items_.end(); }
  void push_back(std::string s) {
    items_.push_back(std::move(s));
    set_ = true;
  }

  bool operator==(const StringList&) const = default;

 private:
  std::vector<std::string> items_;
  bool set_ = false;
};

// The reading of the FullControl time box at one moment.
struct FullControlState {
  bool Configured = false;  // NOLINT(readability-identifier-naming): either time-box field is set
  bool Active = false;  // NOLINT(readability-identifier-naming)
  gotime::Time Since;          // NOLINT(readability-identifier-naming): as parsed; zero when not parsed
  gotime::Time Until;  // NOLINT(readability-identifier-naming)
  std::string Reason;       // NOLINT(readability-identifier-naming): why it is not active; empty when active or not configured
};

class Policy {
 public:
  // Capabilities that may be used; empty allows every one.
  StringList capabilities;
  // Absolute folders for file commands and adb transfers.
  StringList fileRoots;
  // Absolute folders granted for reading only.
  StringList readOnlyRoots;
  // A command line any of these matches (anywhere) is refused.
  StringList denyCommands;
  // When not empty, a command line must match one, anchored at the start.
  std::vector<std::string> allowCommands;
  // A person is expected at the computer.
  bool attended = false;
  // Frame-rate ceiling of recordings, 0-30; 0 sets none.
  int64_t maxFps = 0;
  // The owner's tier name: letters only, never FullControl.
  std::string tier;
  // 1-65535 fixes the adb server port of remote programs; 0 fixes nothing.
  int64_t adbServerPort = 0;
  // Audited commands go to the audit log.
  bool auditLog = false;
  // The FullControl time box, RFC 3339.
  std::string fullControlSince;
  std::string fullControlUntil;

  static constexpr auto JsonFields() {
    return json::Fields(json::F("capabilities", &Policy::capabilities),
                           json::F("fileRoots", &Policy::fileRoots),
                           json::F("readOnlyRoots", &Policy::readOnlyRoots),
                           json::F("denyCommands", &Policy::denyCommands),
                           json::F("allowCommands", &Policy::allowCommands, json::kOmitEmpty),
                           json::F("attended", &Policy::attended),
                           json::F("maxFps", &Policy::maxFps),
                           json::F("tier", &Policy::tier, json::kOmitEmpty),
                           json::F("adbServerPort", &Policy::adbServerPort, json::kOmitEmpty),
                           json::F("auditLog", &Policy::auditLog, json::kOmitEmpty),
                           json::F("fullControlSince", &Policy::fullControlSince, json::kOmitEmpty),
                           json::F("fullControlUntil", &Policy::fullControlUntil, json::kOmitEmpty));
  }

  // ---- file --------------------------------------------------------------

  // The checks every loaded or saved policy passes; messages begin "policy: ".
  Status Validate() const;
  // Validates, then replaces the file atomically (mode 0600): a failed or
  // interrupted save leaves the previous file as it was.
  Status Save(std::string_view path) const;
  // The file form: two-space indentation, no trailing newline.
  std::string Encode() const;

  // ---- capabilities ------------------------------------------------------

  // allowCommands is not empty.
  bool RestrictsCommands() const;
  // The caller can serve `capability` (it is in `offered`) and the policy
  // lets it be used.
  bool Allows(std::string_view capability, std::span<const std::string> offered) const;
  // The entries of `offered` that Allows, in order.
  std::vector<std::string> Effective(std::span<const std::string> offered) const;

  // ---- tiers and FullControl ----------------------------------------------

  FullControlState FullControlAt(const gotime::Time& now) const;
  // The policy in force at `now`: a copy, widened to everything while the
  // time box is active.
  Policy At(const gotime::Time& now) const;
  // True only on a copy that At returned while the time box was active.
  bool FullControl() const { return fullControl_; }
  bool Audits() const { return auditLog || fullControl_; }
  std::string TierAt(const gotime::Time& now) const;

  // Opens a time box of `d` (0: 4 hours) from `now`, in whole seconds;
  // the caller saves.
  Status OpenFullControl(const gotime::Time& now, std::chrono::nanoseconds d);
  void CloseFullControl();

  // The same, reading `now` from a clock.
  FullControlState FullControlAt(const rt::Clock& clock) const;
  Policy At(const rt::Clock& clock) const;
  std::string TierAt(const rt::Clock& clock) const;
  Status OpenFullControl(const rt::Clock& clock, std::chrono::nanoseconds d);

  // ---- Android guard and adb environment ----------------------------------

  // Variables to set in the environment of every remote program.
  std::map<std::string, std::string> FixedEnv() const;
  // Variables to remove from it first.
  std::vector<std::string> StripEnv() const;
  // Whether CheckAndroidCommand applies.
  bool AndroidGuard() const;
  // Refuses adb options that would reach another server than the fixed one.
  Status CheckAdbServer(std::span<const std::string> argv) const;
  // Classifies an adb command line by a fixed grammar; whatever cannot be
  // classified is refused with ErrAndroidDenied.
  Status CheckAndroidCommand(std::span<const std::string> argv) const;

  // Inside the package.
  Result<std::pair<gotime::Time, gotime::Time>> fullControlWindow() const;  // NOLINT(readability-identifier-naming)
  Status validateFullControl() const;  // NOLINT(readability-identifier-naming)
  // NOLINTNEXTLINE(readability-identifier-naming)
  Status androidTransfer(std::string_view command, std::span<const std::string> arguments) const;

 private:
  bool fullControl_ = false;
};

// The default policy: every capability, the user's home as file root,
// frames at most 8 a second.
Policy Default(bool attended);

// Far more than any policy this program writes, or a person would.
inline constexpr size_t kMaxPolicyFile = 1 << 20;

// Reads policy.json; a missing file is Default(true). A file that does not
// decode fails with "policy.json: " and the decoder's message; one that
// decodes but does not validate fails with Validate's error. A file that
// is not a regular one, a symbolic link as its last component and a file
// larger than kMaxPolicyFile fail with the reader's error.
Result<Policy> Load(std::string_view path);

// The QaTablet tier: an exchange folder, adb command lines from a fixed
// vocabulary, audit logging.
Result<Policy> QaTablet(std::string_view adbPath, std::string_view exchange, int64_t port, bool attended);
// Its 25 allow patterns (the arguments are not checked here) and its 21
// deny patterns.
std::vector<std::string> QaTabletAllow(std::string_view adbPath, std::string_view exchange, int64_t port,
                                       bool attended);
std::vector<std::string> QaTabletDeny();

// Whether a program names adb: its last element, either slash, any case,
// "adb" or "adb.exe".
bool IsAdb(std::string_view program);

}  // namespace hv::machine::policy

// The file form of a StringList: null when unset, else an array.
template <>
struct hv::json::Codec<hv::machine::policy::StringList> {
  using List = hv::machine::policy::StringList;
  static std::string_view Name() { return "[]string"; }
  static Status Read(const Value& v, List& out, const Ctx& ctx) {
    if (v.IsNull()) {
      out = List();
      return Ok();
    }
    std::vector<std::string> items;
    HV_TRY(Codec<std::vector<std::string>>::Read(v, items, ctx));
    out = List(std::move(items));
    return Ok();
  }
  static Value ToValue(const List& l) {
    return l.IsNull() ? Value::Null() : Codec<std::vector<std::string>>::ToValue(l.Items());
  }
  static bool Empty(const List& l) { return l.empty(); }
};
