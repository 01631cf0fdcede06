/*
 * Finds the user's home, cache and configuration folders by rules chosen from a system name. The
 * overloads without an Environment pass in the real process's one, so both forms run the same
 * lookup. The result is a path or an error naming what was undefined or relative; nothing here
 * checks that the folder exists or creates it.
 */
#include "base/fs/dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "base/fs/path.h"

namespace hv::fs {

namespace {

std::string AccountHome() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when there is no fixed limit, so a fallback size is needed.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  // A lookup can succeed and still find no entry; it then returns 0 and leaves found null.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr) {
    return "";
  }
  // The path lies inside buf, so it must be copied into the returned string before buf is
  // destroyed.
  return found->pw_dir;
}

std::string Home(const Environment& env) {
  std::string home = env.getenv("HOME");
  // An empty HOME counts as unset. accountHome may be left without a function, but getenv must
  // hold one, since calling an empty std::function throws.
  if (home.empty() && env.accountHome) home = env.accountHome();
  return home;
}

// The XDG rule: an absolute $<var> wins; a relative one is refused rather
// than resolved against whatever the current folder happens to be.
Result<std::string> XdgDir(const Environment& env, const std::string& var,
                           std::string_view homeSuffix) {
  std::string dir = env.getenv(var);
  // The variable is settled before home is looked up, so an absolute value works with no home
  // known, and a relative one is an error even when home is known.
  if (!dir.empty()) {
    if (!IsAbs(dir)) return Error("path in $" + var + " is relative");
    return dir;
  }
  std::string home = Home(env);
  if (home.empty()) return Error("neither $" + var + " nor $HOME are defined");
  // The suffix brings its own leading slash: "/home/u" and "/.cache" give "/home/u/.cache".
  return home + std::string(homeSuffix);
}

Result<std::string> DarwinDir(const Environment& env, std::string_view homeSuffix) {
  std::string home = Home(env);
  if (home.empty()) return Error("$HOME is not defined");
  return home + std::string(homeSuffix);
}

// Has no fallback to the home folder: an unset or empty variable is an error.
Result<std::string> WindowsDir(const Environment& env, const std::string& var) {
  std::string dir = env.getenv(var);
  if (dir.empty()) return Error("%" + var + "% is not defined");
  return dir;
}

}  // namespace

Environment ProcessEnvironment() {
  return Environment{
      [](const std::string& name) {
        // getenv returns null for an unset name, and a std::string must not be built from null.
        const char* v = std::getenv(name.c_str());
        return std::string(v != nullptr ? v : "");
      },
      AccountHome,
  };
}

Result<std::string> HomeDir() { return HomeDir(ProcessEnvironment()); }

Result<std::string> HomeDir(const Environment& env) {
  std::string home = Home(env);
  if (home.empty()) return Error("$HOME is not defined");
  return home;
}

Result<std::string> UserCacheDir(std::string_view system) {
  return UserCacheDir(system, ProcessEnvironment());
}

Result<std::string> UserCacheDir(std::string_view system, const Environment& env) {
  if (system == "darwin") return DarwinDir(env, "/Library/Caches");
  if (system == "windows") return WindowsDir(env, "LocalAppData");
  return XdgDir(env, "XDG_CACHE_HOME", "/.cache");
}

Result<std::string> UserConfigDir(std::string_view system) {
  return UserConfigDir(system, ProcessEnvironment());
}

Result<std::string> UserConfigDir(std::string_view system, const Environment& env) {
  if (system == "darwin") return DarwinDir(env, "/Library/Application Support");
  if (system == "windows") return WindowsDir(env, "AppData");
  return XdgDir(env, "XDG_CONFIG_HOME", "/.config");
}

}  // namespace hv::fs
