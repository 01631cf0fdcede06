/*
 * Works out the agent's folders, file names and endpoint for a given system and environment. A
 * value in HAVELO_AGENT_HOME sends DefaultFor through Override, which builds on that folder;
 * otherwise ForOS follows the platform's customs. On windows the endpoint is a pipe, and its name
 * gets an id obtained for the state folder as a last step. The system and the environment are
 * arguments, so one platform's layout can be computed on another.
 */
#include <unistd.h>

#include "apps/desktop/agent/internal/paths/paths.h"
#include "base/crypto/crypto.h"
#include "base/fmt/fmt.h"
#include "base/fs/path.h"
#include "base/fs/system.h"

namespace hv::agentd::paths {

namespace {

constexpr std::string_view kSocketName = "agentd.sock";
// A unix socket path must fit sun_path (104 bytes on macOS).
constexpr size_t kMaxSocketPath = 100;
// An XDG_RUNTIME_DIR this long or longer could push the short socket path
// past the limit again.
constexpr size_t kMaxShortRuntimeBase = 60;
constexpr std::string_view kPipePrefix = R"(\\.\pipe\havelo-agentd-)";

std::string HexPrefixOfSha256(std::string_view data, size_t bytes) {
  // The digest is cut before it is encoded, so the name has two characters for each byte kept: 6
  // bytes give 12.
  return crypto::HexEncode(crypto::Sha256(data).substr(0, bytes));
}

// A runtime folder short enough for the socket path, named after the
// override value so that each installation keeps its own.
std::string ShortRuntimeDir(std::string_view home, const Environment& env) {
  const std::string name = "havelo-agent-" + HexPrefixOfSha256(home, 6);
  const std::string xdg = env.vars.getenv("XDG_RUNTIME_DIR");
  // The name has 13 + 12 = 25 characters. With the longest base allowed here, 59, the socket path
  // comes to 59 + 1 + 25 + 1 + 11 = 97, within the limit of 100.
  if (!xdg.empty() && xdg.size() < kMaxShortRuntimeBase) return fs::Join(xdg, name);
  // All users share /tmp, so the uid keeps their folders apart.
  return fs::Join("/tmp", Sprintf("%s-%d", name, env.uid));
}

// The pipe name of an installation: seeded by the override value, else
// the user's security identifier.
std::string PipeNameFor(std::string_view seed, const Environment& env) {
  std::string suffix;
  if (!seed.empty()) {
    // The same override folder gives the same 16 hex digits each time, and another folder gives
    // others.
    suffix = "t" + HexPrefixOfSha256(seed, 8);
  } else {
    suffix = env.userSID;
    for (char& c : suffix) {
      // Separators would alter the structure of the pipe name, so they become dashes.
      if (c == '\\' || c == '/' || c == ':') c = '-';
    }
    if (suffix.empty()) suffix = "default";
  }
  return std::string(kPipePrefix) + suffix;
}

// Needs no home directory of the user, since it starts from the override value alone.
Paths Override(const std::string& home, std::string_view system, const Environment& env) {
  Paths p;
  p.stateDir = fs::Join(home, "state");
  p.logDir = fs::Join(home, "logs");
  p.runtimeDir = fs::Join(home, "run");
  p.binDir = fs::Join(home, "bin");
  // Judged by the socket path on every system, so the pid file sits in
  // the same folder whatever the endpoint is.
  if (fs::Join(p.runtimeDir, kSocketName).size() > kMaxSocketPath) {
    // Only the runtime folder moves; state, logs and bin stay below home. "/run/agentd.sock" adds
    // 16 characters, so a clean home of 84 still fits and one of 85 does not.
    p.runtimeDir = ShortRuntimeDir(home, env);
  }
  p.socket = system == "windows" ? PipeNameFor(home, env) : fs::Join(p.runtimeDir, kSocketName);
  return p;
}

bool IsUnixLike(std::string_view system) {
  return system == "linux" || system == "freebsd" || system == "openbsd" || system == "netbsd";
}

// The value of a variable, or `fallback` when it is unset or empty.
std::string VarOr(const Environment& env, const std::string& name, std::string fallback) {
  std::string v = env.vars.getenv(name);
  return v.empty() ? fallback : v;
}

Result<Paths> ForOS(std::string_view system, const Environment& env) {
  auto home = fs::HomeDir(env.vars);
  // An empty home is refused as well, or the folders would become relative paths.
  if (!home.has_value() || home->empty()) return Error("paths: no home directory for this user");
  Paths p;
  if (system == "darwin") {
    p.stateDir = fs::Join(*home, "Library", "Application Support", "Havelo", "agent");
    p.logDir = fs::Join(*home, "Library", "Logs", "Havelo", "agent");
    p.runtimeDir = fs::Join(p.stateDir, "run");
    p.socket = fs::Join(p.runtimeDir, kSocketName);
    p.binDir = fs::Join(p.stateDir, "bin");
    return p;
  }
  if (IsUnixLike(system)) {
    // The logs go below the state folder, so XDG_STATE_HOME moves both.
    p.stateDir = fs::Join(VarOr(env, "XDG_STATE_HOME", fs::Join(*home, ".local", "state")), "havelo-agent");
    p.logDir = fs::Join(p.stateDir, "logs");
    const std::string xdgRuntime = env.vars.getenv("XDG_RUNTIME_DIR");
    // Without XDG_RUNTIME_DIR the runtime folder falls back to one below the state folder.
    p.runtimeDir = xdgRuntime.empty() ? fs::Join(p.stateDir, "run") : fs::Join(xdgRuntime, "havelo-agent");
    p.socket = fs::Join(p.runtimeDir, kSocketName);
    p.binDir = fs::Join(*home, ".local", "lib", "havelo-agent");
    return p;
  }
  if (system == "windows") {
    const std::string root = fs::Join(VarOr(env, "LOCALAPPDATA", fs::Join(*home, "AppData", "Local")), "Havelo", "agent");
    p.stateDir = fs::Join(root, "state");
    p.logDir = fs::Join(root, "logs");
    p.runtimeDir = fs::Join(root, "run");
    // The empty seed selects the name made from the user's security identifier.
    p.socket = PipeNameFor("", env);
    p.binDir = fs::Join(root, "bin");
    return p;
  }
  return Errorf("paths: unsupported OS %q", system);
}

}  // namespace

Environment ProcessEnvironment() {
  Environment env;
  env.vars = fs::ProcessEnvironment();
  env.uid = static_cast<uint32_t>(::getuid());
  return env;
}

Result<Paths> Default() { return DefaultFor(SystemName(), ProcessEnvironment()); }

Result<Paths> DefaultFor(std::string_view system, const Environment& env) {
  const std::string home = env.vars.getenv("HAVELO_AGENT_HOME");
  // An error from ForOS is returned from here at once.
  Paths p = home.empty() ? HV_TRY(ForOS(system, env)) : Override(home, system, env);
  if (system == "windows") {
    // The id depends on stateDir, so the layout must be complete first.
    const std::string id = HV_TRY(PipeID(p.stateDir));
    // Keeps the name without the id, which the next line would otherwise lose.
    p.pipeBase = p.socket;
    p.socket = PipeName(p.socket, id);
  }
  return p;
}

std::string PipeName(std::string_view base, std::string_view id) {
  return std::string(base) + "-" + std::string(id);
}

// These names are joined at each call, so they follow later changes to the folder fields.
std::string Paths::TokenFile() const { return fs::Join(stateDir, "ipc.token"); }
std::string Paths::AgentTokenFile() const { return fs::Join(stateDir, "agent.token"); }
std::string Paths::StateFile() const { return fs::Join(stateDir, "state.json"); }
std::string Paths::GrantsFile() const { return fs::Join(stateDir, "grants.json"); }
std::string Paths::PipeIDFile() const { return fs::Join(stateDir, "pipe.id"); }
std::string Paths::SecretsDir() const { return fs::Join(stateDir, "secrets"); }
std::string Paths::PIDFile() const { return fs::Join(runtimeDir, "agentd.pid"); }
std::string Paths::LogFile() const { return fs::Join(logDir, "agentd.log"); }
std::string Paths::AuditFile() const { return fs::Join(logDir, "audit.jsonl"); }

}  // namespace hv::agentd::paths
