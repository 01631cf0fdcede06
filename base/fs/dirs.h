// The user's home, cache and configuration folders as each system places
// them; the system name ("darwin", "linux", "windows") is a parameter so a
// variant can be built and tested on any host.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error/error.h"

namespace hv::fs {

// Where the folders are looked up: the process environment and account
// database by default, a fake in tests.
struct Environment {
  // The variable's value, "" when unset.
  std::function<std::string(const std::string& name)> getenv;
  // The home folder from the account database, "" when unknown.
  std::function<std::string()> accountHome;
};

// The real environment of this process.
Environment ProcessEnvironment();

// $HOME, else the account database's home folder.
Result<std::string> HomeDir();
Result<std::string> HomeDir(const Environment& env);

// darwin: ~/Library/Caches; windows: %LocalAppData%;
// others: $XDG_CACHE_HOME (absolute) or ~/.cache.
Result<std::string> UserCacheDir(std::string_view system);
Result<std::string> UserCacheDir(std::string_view system, const Environment& env);

// darwin: ~/Library/Application Support; windows: %AppData%;
// others: $XDG_CONFIG_HOME (absolute) or ~/.config.
Result<std::string> UserConfigDir(std::string_view system);
Result<std::string> UserConfigDir(std::string_view system, const Environment& env);

}  // namespace hv::fs
