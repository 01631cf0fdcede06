/*
 * Checks the folder rules against made-up environments, so the results for the various systems do
 * not depend on the host. A table gives variables and an account home per row, and one loop asks
 * for both the cache and the configuration folder. The home folder has its own test, which ends
 * with a lookup in the real process.
 */
#include "base/fs/dirs.h"

#include <gtest/gtest.h>

#include <map>

namespace hv::fs {
namespace {

// The lambdas capture copies, so the returned Environment stays usable after the parameters are
// gone. A missing name gives "", as the Environment contract asks.
Environment FakeEnv(std::map<std::string, std::string> vars, std::string accountHome = "") {
  return Environment{
      [vars](const std::string& name) {
        auto it = vars.find(name);
        return it == vars.end() ? std::string() : it->second;
      },
      [accountHome] { return accountHome; },
  };
}

struct DirCase {
  const char* system;
  std::map<std::string, std::string> vars;
  std::string accountHome;
  std::string cache, config;  // a path, or the error text
};

TEST(UserDirs, PerSystem) {
  const std::string cacheErr = "neither $XDG_CACHE_HOME nor $HOME are defined";
  const std::string configErr = "neither $XDG_CONFIG_HOME nor $HOME are defined";
  // Cache and configuration are resolved independently: with just XDG_CACHE_HOME set and no home,
  // the first gives "/xc" and the second an error. The darwin row with XDG_CACHE_HOME shows the
  // variable is ignored there, and the last windows row that a known home does not help.
  DirCase cases[] = {
      {"linux", {{"HOME", "/home/u"}}, "", "/home/u/.cache", "/home/u/.config"},
      {"linux",
       {{"HOME", "/home/u"}, {"XDG_CACHE_HOME", "/xc"}, {"XDG_CONFIG_HOME", "/xg"}},
       "",
       "/xc",
       "/xg"},
      {"linux", {}, "/var/lib/u", "/var/lib/u/.cache", "/var/lib/u/.config"},
      {"linux", {{"XDG_CACHE_HOME", "/xc"}}, "", "/xc", configErr},
      {"linux", {}, "", cacheErr, configErr},
      {"linux",
       {{"HOME", "/home/u"}, {"XDG_CACHE_HOME", "rel/c"}, {"XDG_CONFIG_HOME", "./g"}},
       "",
       "path in $XDG_CACHE_HOME is relative",
       "path in $XDG_CONFIG_HOME is relative"},
      {"darwin",
       {{"HOME", "/Users/u"}, {"XDG_CACHE_HOME", "/ignored"}},
       "",
       "/Users/u/Library/Caches",
       "/Users/u/Library/Application Support"},
      {"darwin", {}, "/Users/db", "/Users/db/Library/Caches",
       "/Users/db/Library/Application Support"},
      {"darwin", {}, "", "$HOME is not defined", "$HOME is not defined"},
      {"windows",
       {{"LocalAppData", "C:\\Users\\u\\AppData\\Local"},
        {"AppData", "C:\\Users\\u\\AppData\\Roaming"},
        {"HOME", "/home/u"}},
       "",
       "C:\\Users\\u\\AppData\\Local",
       "C:\\Users\\u\\AppData\\Roaming"},
      {"windows", {{"HOME", "/home/u"}}, "/home/u", "%LocalAppData% is not defined",
       "%AppData% is not defined"},
  };
  for (const auto& c : cases) {
    Environment env = FakeEnv(c.vars, c.accountHome);
    auto cache = UserCacheDir(c.system, env);
    auto config = UserConfigDir(c.system, env);
    // Path and error text are reduced to one string, so a row needs no flag for which it expects.
    // The system name is printed on failure to narrow down the row.
    EXPECT_EQ(cache.has_value() ? *cache : cache.error().Message(), c.cache) << c.system;
    EXPECT_EQ(config.has_value() ? *config : config.error().Message(), c.config) << c.system;
  }
}

TEST(UserDirs, HomeDir) {
  // With both sources filled in, HOME must win over the account database.
  EXPECT_EQ(HomeDir(FakeEnv({{"HOME", "/h"}}, "/db")).value(), "/h");
  EXPECT_EQ(HomeDir(FakeEnv({}, "/db")).value(), "/db");
  EXPECT_EQ(HomeDir(FakeEnv({}, "")).error().Message(), "$HOME is not defined");
  // The real process has one, one way or the other.
  auto real = HomeDir();
  // ASSERT leaves the test on failure, so the dereference below is reached only with a value.
  ASSERT_TRUE(real.has_value());
  EXPECT_FALSE(real->empty());
}

}  // namespace
}  // namespace hv::fs
