#include "apps/desktop/agent/internal/patterns/patterns.h"

#include <gtest/gtest.h>

#include <string>

#include "config/settings.h"

namespace hv::agentd::patterns {
namespace {

TEST(Patterns, PairingCodeAndEnrolmentSecret) {
  const std::string code = settings::kPairingCodePrefix;
  const std::string secret = settings::kEnrollSecretPrefix;
  const std::pair<std::string, bool> codes[] = {
      {code + "abcd_-09", true},
      {code + std::string(128, 'Z'), true},
      {code + "abcdefg", false},  // 7 after the prefix
      {code + std::string(129, 'Z'), false},
      {code + "abcd+efg", false},
      {code + "abcdefgh\n", false},
      {" " + code + "abcdefgh", false},
      {"abcdefghijkl", false},
      {secret + "abcdefgh", false},  // the other prefix
  };
  for (const auto& [in, want] : codes) EXPECT_EQ(PairCodeOK(in), want) << in;
}

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Patterns, SharedByTheMethods) {
  using Check = bool (*)(std::string_view);
  struct Row {
    const char* what;
    Check ok;
    std::string in;
    bool want;
  };
  const Row rows[] = {
      {"pair org", PairOrgIDOK, "org-1", true},
      {"pair org", PairOrgIDOK, "org_1", false},
      {"pair org", PairOrgIDOK, std::string(65, 'o'), false},
      {"pair name", PairNameOK, "Anna's Mäc mini", true},
      {"pair name", PairNameOK, Repeat("\u00e4", 80), true},  // characters, not bytes
      {"pair name", PairNameOK, Repeat("\u00e4", 81), false},
      {"pair name", PairNameOK, std::string(81, 'a'), false},
      {"pair name", PairNameOK, "tab\there", false},
      {"pair name", PairNameOK, "line\n", false},
      {"pair name", PairNameOK, "", false},
      {"pair label", PairLabelOK, "lab 1.x_y-z", true},
      {"pair label", PairLabelOK, " lab", false},
      {"pair label", PairLabelOK, "a" + std::string(39, 'b'), true},
      {"pair label", PairLabelOK, "a" + std::string(40, 'b'), false},
      {"grant principal", GrantPrincipalOK, "user:u.1:x", true},
      {"grant principal", GrantPrincipalOK, "user:a@b", false},
      {"grant principal", GrantPrincipalOK, "User:u1", false},
      {"grant principal", GrantPrincipalOK, "user:", false},
      {"principal id", PrincipalIDOK, "a@b", true},
  };
  for (const Row& r : rows) EXPECT_EQ(r.ok(r.in), r.want) << r.what << ": " << r.in;
}

TEST(Patterns, SessionEnvironment) {
  struct Row {
    const char* name;
    const char* value;
    bool want;
  };
  const Row rows[] = {
      {"DISPLAY", ":0", true},
      {"DISPLAY", "host.example:10.1", true},
      {"DISPLAY", ":0; rm -rf /", false},
      {"DISPLAY", "0", false},
      {"WAYLAND_DISPLAY", "wayland-0", true},
      {"WAYLAND_DISPLAY", "/run/user/1000/wayland-0", true},
      {"WAYLAND_DISPLAY", "wayland 0", false},
      {"XAUTHORITY", "/home/p/.Xauthority", true},
      {"XAUTHORITY", "relative/.Xauthority", false},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus", true},
      {"DBUS_SESSION_BUS_ADDRESS", "tcp:host=evil,port=1", false},
      {"XDG_RUNTIME_DIR", "/run/user/1000", true},
      {"XDG_RUNTIME_DIR", "/run/user/1000\n", false},
      {"HOME", "/home/p", false},  // not a display variable
  };
  for (const Row& r : rows) EXPECT_EQ(SessionEnvOK(r.name, r.value), r.want) << r.name << "=" << r.value;
}

}  // namespace
}  // namespace hv::agentd::patterns
