#include "apps/desktop/agent/internal/permissions/permissions.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace hv::agentd::permissions {
namespace {

TEST(RemotePermissionBridge, OnlyForTheExactBundleIdentifier) {
  const struct {
    std::optional<std::string> env;
    bool bridge;
  } cases[] = {
      {std::nullopt, false},
      {"", false},
      {"com.havelo.desktop.Remote", false},
      {"com.havelo.desktop.remote ", false},
      {"com.havelo.desktop.remote", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RemotePermissionBridge("/x/agent", c.env).has_value(), c.bridge) << c.env.value_or("<unset>");
  }
}

TEST(RemoteHelperProgram, TheLoginItemOfTheBundleAboveTheOwnFolder) {
  EXPECT_EQ(RemoteHelperProgram("/Applications/Havelo.app/Contents/Resources/agent"),
            "/Applications/Havelo.app/Contents/Library/LoginItems/Havelo Remote.app/Contents/MacOS/Havelo Remote");
  EXPECT_EQ(RemoteHelperProgram("/opt/havelo/agent/"),
            "/opt/Library/LoginItems/Havelo Remote.app/Contents/MacOS/Havelo Remote");
}

}  // namespace
}  // namespace hv::agentd::permissions
