// The QaTablet tier: a policy for driving an Android test tablet through
// adb, with a fixed vocabulary of command lines and the dangerous device
// commands kept out even where a pattern would let them through.
#include <string>

#include "base/fmt/fmt.h"
#include "tools/havelo-machine/internal/policy/internal.h"
#include "tools/havelo-machine/internal/policy/policy.h"

namespace hv::machine::policy {

namespace {

constexpr int64_t kPresetMaxFps = 8;

// "/..." or a drive letter, a colon and either slash.
bool AbsoluteAnywhere(std::string_view p) {
  if (!p.empty() && p[0] == '/') return true;
  if (p.size() < 3) return false;
  const char d = p[0];
  return ((d >= 'A' && d <= 'Z') || (d >= 'a' && d <= 'z')) && p[1] == ':' && (p[2] == '/' || p[2] == '\\');
}

}  // namespace

std::vector<std::string> QaTabletAllow(std::string_view adbPath, std::string_view exchange, int64_t port,
                                       bool /*attended*/) {
  // A: the adb program, by the given path or by its bare name.
  std::string a = R"(adb(?:\.exe)?)";
  if (!adbPath.empty()) a = "(?:" + QuoteMeta(adbPath) + "|" + a + ")";
  if (port > 0) a += hv::Sprintf("(?: -P %d)?", port);
  // S: adb with a device serial.
  const std::string s = a + " -s [A-Za-z0-9._:-]{1,64}";
  // X: a file directly in the exchange folder.
  const std::string x = QuoteMeta(exchange) + R"([\\/])";
  // D N: an exchange file on the device, without its extension.
  const std::string dn = Concat({kDeviceExchange, kExchangeStem});
  const std::string xn = x + std::string(kExchangeStem);
  const std::string ext = Concat({R"(\.)", kExchangeExtensions});
  const std::string app = Concat({kAppPackage, kAppComponent});

  return {
      a + " devices(?: -l)?$",
      a + " version$",
      s + " (?:get-state|get-serialno)$",
      s + " shell dumpsys " + std::string(*DevicePattern("dumpsys")) + "$",
      s + " shell dpm list-owners$",
      s + " shell settings " + std::string(kSettingsGet) + "$",
      s + " shell getprop(?: [A-Za-z0-9._-]{1,128})?$",
      s + " shell getconf PAGE_SIZE$",
      s + " shell pm list packages(?: -3)?$",
      s + " shell wm (?:size|density)$",
      s + " logcat -c$",
      s + Concat({" logcat(?: -d| -v time| -t [0-9]{1,5})*(?: -s ", kLogTag, "(?: ", kLogTag, ")*)?$"}),
      s + Concat({" shell settings put system font_scale ", kFontScale, "$"}),
      s + " shell input " + std::string(*DevicePattern("input")) + "$",
      s + " shell am start -n " + app + "$",
      s + Concat({" shell am force-stop ", kAppPackage, "$"}),
      s + " shell am broadcast -n " + app + Concat({kBroadcastAction, kBroadcastExtra, "*$"}),
      s + " shell uiautomator dump " + dn + R"(\.xml$)",
      s + " shell screencap -p " + dn + R"(\.png$)",
      s + " exec-out screencap -p$",
      s + " shell rm " + dn + ext + "$",
      s + " pull " + dn + ext + " " + xn + ext + "$",
      s + " push " + xn + ext + " " + dn + ext + "$",
      s + " install -r(?: -d)? " + x + R"([A-Za-z0-9._-]{1,80}\.apk$)",
      s + " reboot$",
  };
}

std::vector<std::string> QaTabletDeny() {
  // B: the start of a word (start of text, white space or a slash).
  const std::string b = R"((?:^|[\s/]))";
  const std::string i = "(?i)";
  return {
      // \r and \n stay two-character escapes in the pattern text.
      R"([;&|<>^%$`"'\r\n*?])",
      R"(\s(?:shell|exec-out)\s.*[\\(){}\[\]~#!])",
      b + R"((?:dpm|cmd\s+device_policy)\s+)" + notExactly("list-owners"),
      b + R"((?:dpm|cmd\s+device_policy)\s+list-owners\s+\S)",
      i + b +
          R"((?:pm|cmd\s+package)\s+(?:uninstall|clear|disable|disable-user|disable-until-used|suspend|hide|reset-permissions|revoke|set-installer|uninstall-system-updates)(?:\s|$))",
      i + b + R"(uninstall(?:\s|$))",
      i + b + R"(cmd\s+package\s.*\buninstall\b)",
      "(?i)wipe|factory|master_clear",
      i + b + R"(su(?:\s|$))",
      i + b + R"(reboot[\s-]+\S)",
      i + b + R"((?:bootloader|fastboot|sideload|sideload-host|recovery)(?:\s|$))",
      b + R"((?:mv|rmdir|unlink)(?:\s|$))",
      b + R"(rm\s+-)",
      b + R"(rm\s+\S+\s+\S)",
      b + R"(rm\s+\S*\.\.)",
      b + R"(rm\s+)" + notStartingWith("/sdcard/Download/havelo-"),
      i + b + R"(settings\s+(?:put\s+(?:global|secure)|delete|reset)(?:\s|$))",
      b + R"((?:am|cmd\s+activity)\s+broadcast\s+)" + notStartingWith("-n com.lanternwick."),
      b + R"((?:am|cmd\s+activity)\s+broadcast(?:\s.*)?\s-n\s.*\s-n(?:\s|$))",
      b + R"((?:sh|ash|bash|mksh|dash|zsh|awk|source|\.|app_process(?:32|64)?|dalvikvm(?:32|64)?)(?:\s|$))",
      i + b +
          R"((?:root|unroot|remount|disable-verity|enable-verity|tcpip|usb|forward|reverse|connect|disconnect|pair|kill-server|start-server|reconnect|emu|keygen|setprop|backup|restore)(?:\s|$))",
  };
}

Result<Policy> QaTablet(std::string_view adbPath, std::string_view exchange, int64_t port, bool attended) {
  if (!AbsoluteAnywhere(exchange)) return hv::New("policy: the exchange folder must be an absolute path");
  if (!adbPath.empty() && !AbsoluteAnywhere(adbPath)) return hv::New("policy: the adb path must be absolute");
  if (port < 0 || port > 65535) return hv::New("policy: adb server port must be 1-65535");

  Policy p;
  p.tier = std::string(kTierQaTablet);
  p.capabilities = {"screen", "shell", "files", "system"};
  p.fileRoots = {std::string(exchange)};
  p.readOnlyRoots = StringList::Empty();
  p.denyCommands = StringList(QaTabletDeny());
  p.allowCommands = QaTabletAllow(adbPath, exchange, port, attended);
  p.attended = attended;
  p.maxFps = kPresetMaxFps;
  p.adbServerPort = port;
  p.auditLog = true;
  HV_TRY(p.Validate());
  return p;
}

}  // namespace hv::machine::policy
