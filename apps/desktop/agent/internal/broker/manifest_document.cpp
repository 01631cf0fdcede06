#include "apps/desktop/agent/internal/broker/manifest.h"

namespace hv::agentd::broker {

// The same document is built into the daemon and the elevation helper;
// nothing outside it can add an operation.
std::string_view ManifestDocument() {
  static constexpr std::string_view kDocument = R"json({
  "version": 1,
  "ops": [
    {
      "id": "package.install",
      "title": "Install software",
      "describe": "Install the package \"{package}\" using {manager}",
      "os": ["linux", "windows"],
      "args": {
        "manager": {"enumByOS": {"linux": ["apt", "dnf"], "windows": ["winget"]}},
        "package": {"pattern": "^[A-Za-z0-9][A-Za-z0-9.+_:-]{0,127}$"}
      },
      "risk": "high",
      "standingGrantAllowed": true,
      "undo": "package.uninstall",
      "timeoutSec": 1800
    },
    {
      "id": "package.uninstall",
      "title": "Uninstall software",
      "describe": "Uninstall the package \"{package}\" using {manager}",
      "os": ["linux", "windows"],
      "args": {
        "manager": {"enumByOS": {"linux": ["apt", "dnf"], "windows": ["winget"]}},
        "package": {"pattern": "^[A-Za-z0-9][A-Za-z0-9.+_:-]{0,127}$"}
      },
      "risk": "high",
      "standingGrantAllowed": true,
      "undo": "package.install",
      "timeoutSec": 1800
    },
    {
      "id": "service.control",
      "title": "Control a system service",
      "describe": "{action} the system service \"{service}\"",
      "os": ["linux", "darwin", "windows"],
      "args": {
        "service": {"pattern": "^[A-Za-z0-9][A-Za-z0-9@._:-]{0,127}$"},
        "action": {"enum": ["start", "stop", "restart", "enable", "disable"]}
      },
      "risk": "high",
      "standingGrantAllowed": true,
      "undo": "service.control",
      "timeoutSec": 120
    },
    {
      "id": "firewall.allow_port",
      "title": "Open a firewall port",
      "describe": "Allow incoming {protocol} connections on port {port}",
      "os": ["linux", "windows"],
      "args": {
        "port": {"kind": "port"},
        "protocol": {"enum": ["tcp", "udp"]},
        "backend": {"enumByOS": {"linux": ["ufw", "firewalld"]}, "optionalOn": ["windows"]}
      },
      "risk": "high",
      "standingGrantAllowed": true,
      "undo": "firewall.remove_port",
      "timeoutSec": 60
    },
    {
      "id": "firewall.remove_port",
      "title": "Close a firewall port",
      "describe": "Remove the rule allowing incoming {protocol} connections on port {port}",
      "os": ["linux", "windows"],
      "args": {
        "port": {"kind": "port"},
        "protocol": {"enum": ["tcp", "udp"]},
        "backend": {"enumByOS": {"linux": ["ufw", "firewalld"]}, "optionalOn": ["windows"]}
      },
      "risk": "high",
      "standingGrantAllowed": true,
      "undo": "firewall.allow_port",
      "timeoutSec": 60
    },
    {
      "id": "file.write_protected",
      "title": "Change a protected system file",
      "describe": "Replace the whole system {target} file with exactly this text (a backup is kept so this can be undone): {contentB64}",
      "os": ["linux", "darwin", "windows"],
      "args": {
        "target": {"enum": ["hosts"]},
        "contentB64": {"kind": "base64", "maxLen": 21848}
      },
      "risk": "high",
      "standingGrantAllowed": false,
      "undo": "file.restore",
      "timeoutSec": 30
    },
    {
      "id": "file.restore",
      "title": "Restore a protected system file",
      "describe": "Restore the system {target} file from backup {backupId}",
      "os": ["linux", "darwin", "windows"],
      "args": {
        "target": {"enum": ["hosts"]},
        "backupId": {"pattern": "^[a-z0-9-]{1,64}$"}
      },
      "risk": "high",
      "standingGrantAllowed": true,
      "timeoutSec": 30
    },
    {
      "id": "device.rescan",
      "title": "Rescan hardware devices",
      "describe": "Ask the operating system to rescan for hardware devices",
      "os": ["linux", "windows"],
      "args": {},
      "risk": "high",
      "standingGrantAllowed": true,
      "timeoutSec": 120
    },
    {
      "id": "command.run_as_admin",
      "title": "Run a command as administrator",
      "describe": "Run this exact command with administrator rights: {command}",
      "os": ["linux", "darwin", "windows"],
      "args": {
        "command": {"kind": "command", "maxLen": 1024}
      },
      "risk": "critical",
      "standingGrantAllowed": false,
      "timeoutSec": 600
    }
  ]
}
)json";
  return kDocument;
}

}  // namespace hv::agentd::broker
