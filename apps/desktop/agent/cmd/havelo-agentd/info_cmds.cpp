// paths, methods and version: facts about this installation.
#include <tuple>

#include "apps/desktop/agent/cmd/havelo-agentd/app.h"
#include "apps/desktop/agent/internal/host/method_table.h"
#include "apps/desktop/agent/internal/paths/paths.h"
#include "base/json/record.h"
#include "config/settings.h"

namespace hv::agentd::cmd {

namespace {

// The most organizations one computer holds; the machine agent refuses
// more.
constexpr int64_t kMaxOrgs = 10;

// Fields in sorted order: the outputs print their keys sorted.
struct PathsOut {
  std::string logDir;
  std::string socket;
  std::string stateDir;
  std::string tokenFile;
  std::string version;
  static constexpr auto JsonFields() {
    return json::Fields(json::F("logDir", &PathsOut::logDir), json::F("socket", &PathsOut::socket),
                           json::F("stateDir", &PathsOut::stateDir), json::F("tokenFile", &PathsOut::tokenFile),
                           json::F("version", &PathsOut::version));
  }
};

struct Limits {
  int64_t maxOrgs = 0;
  static constexpr auto JsonFields() { return json::Fields(json::F("maxOrgs", &Limits::maxOrgs)); }
};

struct MethodsOut {
  Limits limits;
  std::vector<std::string> methods;
  std::string version;
  static constexpr auto JsonFields() {
    return json::Fields(json::F("limits", &MethodsOut::limits), json::F("methods", &MethodsOut::methods),
                           json::F("version", &MethodsOut::version));
  }
};

}  // namespace

int CmdVersion(const Invocation& inv) {
  inv.io.out(std::string(settings::kVersion) + "\n");
  return kExitOK;
}

int CmdPaths(const Invocation& inv) {
  auto p = paths::Default();
  if (!p) {
    inv.io.err(p.error().Message() + "\n");
    return kExitFailure;
  }
  EmitJSON(inv.io, json::ToValue(PathsOut{p->logDir, p->socket, p->stateDir, p->TokenFile(), settings::kVersion}));
  return kExitOK;
}

int CmdMethods(const Invocation& inv) {
  auto table = host::MethodTable();
  if (!table) {
    inv.io.err(table.error().Message() + "\n");
    return kExitFailure;
  }
  MethodsOut out{Limits{kMaxOrgs}, {}, settings::kVersion};
  for (const dispatch::MethodSpec& m : *table) out.methods.emplace_back(m.name);
  EmitJSON(inv.io, json::ToValue(out));
  return kExitOK;
}

}  // namespace hv::agentd::cmd
