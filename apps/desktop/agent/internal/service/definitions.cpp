// The two service definitions, line for line.
#include <string>

#include "apps/desktop/agent/internal/service/service.h"
#include "base/text/xml.h"

namespace hv::agentd::service {

std::string SystemdQuote(std::string_view s, bool doubleDollar) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '%': out += "%%"; break;
      case '$': out += doubleDollar ? "$$" : "$"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

std::string LaunchdPlist(const Spec& spec) {
  std::string t;
  t += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  t += "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
       "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  t += "<plist version=\"1.0\">\n";
  t += "<dict>\n";
  t += "\t<key>Label</key>\n";
  t += "\t<string>" + std::string(kLabel) + "</string>\n";
  t += "\t<key>ProgramArguments</key>\n";
  t += "\t<array>\n";
  t += "\t\t<string>" + text::XMLEscape(spec.exe) + "</string>\n";
  for (const auto& a : spec.args) t += "\t\t<string>" + text::XMLEscape(a) + "</string>\n";
  t += "\t</array>\n";
  if (!spec.env.empty()) {
    t += "\t<key>EnvironmentVariables</key>\n";
    t += "\t<dict>\n";
    for (const auto& [name, value] : spec.env) {
      t += "\t\t<key>" + text::XMLEscape(name) + "</key>\n";
      t += "\t\t<string>" + text::XMLEscape(value) + "</string>\n";
    }
    t += "\t</dict>\n";
  }
  t += "\t<key>RunAtLoad</key>\n";
  t += "\t<true/>\n";
  // Started again after a failure, not after a clean exit.
  t += "\t<key>KeepAlive</key>\n";
  t += "\t<dict>\n";
  t += "\t\t<key>SuccessfulExit</key>\n";
  t += "\t\t<false/>\n";
  t += "\t</dict>\n";
  t += "\t<key>ProcessType</key>\n";
  t += "\t<string>Interactive</string>\n";
  t += "\t<key>ThrottleInterval</key>\n";
  t += "\t<integer>10</integer>\n";
  t += "\t<key>LimitLoadToSessionType</key>\n";
  t += "\t<string>Aqua</string>\n";
  t += "</dict>\n";
  t += "</plist>\n";
  return t;
}

std::string SystemdUnit(const Spec& spec) {
  std::string t;
  t += "# Installed by the Havelo desktop app. Remove with: havelo-agentd uninstall\n";
  t += "[Unit]\n";
  t += "Description=Havelo agent host (lets Havelo agents use this computer when you allow it)\n";
  t += "After=graphical-session.target\n";
  t += "StartLimitIntervalSec=300\n";
  t += "StartLimitBurst=10\n";
  t += "\n";
  t += "[Service]\n";
  t += "Type=simple\n";
  // systemd substitutes variables in the arguments only: the program path
  // is taken as written.
  t += "ExecStart=" + SystemdQuote(spec.exe, false);
  for (const auto& a : spec.args) t += " " + SystemdQuote(a, true);
  t += "\n";
  // std::map keeps the names in ascending byte order.
  for (const auto& [name, value] : spec.env) t += "Environment=" + SystemdQuote(name + "=" + value, false) + "\n";
  t += "PassEnvironment=DISPLAY WAYLAND_DISPLAY XAUTHORITY DBUS_SESSION_BUS_ADDRESS\n";
  t += "Restart=on-failure\n";
  t += "RestartSec=5\n";
  t += "Nice=5\n";
  if (!spec.memoryMax.empty()) t += "MemoryMax=" + spec.memoryMax + "\n";
  if (!spec.cpuQuota.empty()) t += "CPUQuota=" + spec.cpuQuota + "\n";
  t += "\n";
  t += "[Install]\n";
  t += "WantedBy=default.target\n";
  return t;
}

}  // namespace hv::agentd::service
