#include "apps/desktop/agent/internal/broker/manifest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/crypto/crypto.h"
#include "base/text/text.h"

namespace hv::agentd::broker {
namespace {

const Manifest& Built() {
  static const Manifest m = *LoadManifest();
  return m;
}

TEST(Manifest, BuiltInDocumentHoldsTheNineOperationsInOrder) {
  auto m = LoadManifest();
  ASSERT_TRUE(m) << m.error().Message();
  std::vector<std::string> ids;
  for (const OpSpec& op : m->ops) ids.push_back(op.id);
  EXPECT_EQ(ids,
            (std::vector<std::string>{"package.install", "package.uninstall", "service.control",
                                      "firewall.allow_port", "firewall.remove_port", "file.write_protected",
                                      "file.restore", "device.rescan", "command.run_as_admin"}));
  EXPECT_EQ(m->version, 1);
  std::vector<std::string> onDarwin;
  for (const OpSpec& op : m->ops) {
    if (op.Available("darwin")) onDarwin.push_back(op.id);
  }
  EXPECT_EQ(onDarwin, (std::vector<std::string>{"service.control", "file.write_protected", "file.restore",
                                                "command.run_as_admin"}));
  const OpSpec* admin = m->Op("command.run_as_admin");
  ASSERT_NE(admin, nullptr);
  EXPECT_EQ(admin->risk, "critical");
  EXPECT_FALSE(admin->standingGrantAllowed);
  EXPECT_EQ(admin->timeoutSec, 600);
  EXPECT_EQ(admin->undo, "");
  EXPECT_EQ(m->Op("file.write_protected")->undo, "file.restore");
  EXPECT_EQ(m->Op("file.write_protected")->args.at("contentB64").maxLen, 21848);
  EXPECT_EQ(m->Op("firewall.allow_port")->args.at("backend").optionalOn, std::vector<std::string>{"windows"});
  EXPECT_EQ(m->Op("nope"), nullptr);
}

TEST(Manifest, ParseRefusesTheWholeDocument) {
  struct Case {
    const char* name;
    std::string doc;
    std::string err;
  };
  const Case cases[] = {
      {"duplicate id", R"({"version":1,"ops":[{"id":"a","risk":"high"},{"id":"a","title":"other"}]})",
       "broker: manifest: duplicate op \"a\""},
      {"bad pattern", R"({"ops":[{"id":"a","args":{"x":{"pattern":"[a-"}}}]})",
       "broker: manifest: a.x pattern: "},
      {"not json", "{", "broker: manifest: "},
      {"wrong type", R"({"ops":{"id":"a"}})", "broker: manifest: "},
  };
  for (const Case& c : cases) {
    auto m = ParseManifest(c.doc);
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error().Message().rfind(c.err, 0), 0u) << c.name << ": " << m.error().Message();
  }
  // Keys in any case; unknown keys are ignored.
  auto m = ParseManifest(R"({"VERSION":1,"extra":true,"Ops":[{"ID":"a","os":["linux"],"args":{}}]})");
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_NE(m->Op("a"), nullptr);
}

TEST(Manifest, Validate) {
  const std::string backupId = "2026-12-14-164300-0123456789ab";
  struct Case {
    std::string system, op;
    Args args;
    std::string err;  // empty: valid
  };
  const std::vector<Case> cases = {
      {"linux", "disk.format", {}, "\"disk.format\" is not an allowed operation"},
      {"darwin",
       "firewall.allow_port",
       {{"port", "80"}, {"protocol", "tcp"}},
       "firewall.allow_port is not available on darwin"},
      {"linux",
       "firewall.allow_port",
       {{"port", "80"}, {"protocol", "tcp"}},
       "firewall.allow_port: missing argument \"backend\""},
      {"windows", "firewall.allow_port", {{"port", "80"}, {"protocol", "tcp"}}, ""},
      {"windows",
       "firewall.allow_port",
       {{"port", "80"}, {"protocol", "tcp"}, {"backend", "ufw"}},
       "firewall.allow_port: argument \"backend\" is not available on windows"},
      {"linux",
       "firewall.allow_port",
       {{"port", "80"}, {"protocol", "tcp"}, {"backend", "iptables"}},
       "firewall.allow_port: argument \"backend\" value \"iptables\" is not one of [ufw firewalld]"},
      {"linux",
       "service.control",
       {{"service", "cups"}, {"action", "Restart"}},
       "service.control: argument \"action\" value \"Restart\" is not one of [start stop restart enable "
       "disable]"},
      {"linux",
       "service.control",
       {{"service", "cups"}, {"action", "stop"}, {"force", "1"}},
       "service.control: unknown argument \"force\""},
      // Names are checked in byte order: action before service.
      {"linux",
       "service.control",
       {{"service", "-cups"}, {"action", "halt"}},
       "service.control: argument \"action\" value \"halt\" is not one of [start stop restart enable "
       "disable]"},
      {"linux",
       "service.control",
       {{"service", "-cups"}, {"action", "stop"}},
       "service.control: argument \"service\" value \"-cups\" does not match "
       "^[A-Za-z0-9][A-Za-z0-9@._:-]{0,127}$"},
      {"linux", "service.control", {{"action", "stop"}}, "service.control: missing argument \"service\""},
      {"linux",
       "firewall.remove_port",
       {{"port", "080"}, {"protocol", "udp"}, {"backend", "ufw"}},
       "firewall.remove_port: argument \"port\" value \"080\" is not a port number (1-65535)"},
      {"linux",
       "firewall.remove_port",
       {{"port", "+80"}, {"protocol", "udp"}, {"backend", "ufw"}},
       "firewall.remove_port: argument \"port\" value \"+80\" is not a port number (1-65535)"},
      {"linux",
       "firewall.remove_port",
       {{"port", "0"}, {"protocol", "udp"}, {"backend", "ufw"}},
       "firewall.remove_port: argument \"port\" value \"0\" is not a port number (1-65535)"},
      {"linux",
       "firewall.remove_port",
       {{"port", "65536"}, {"protocol", "udp"}, {"backend", "ufw"}},
       "firewall.remove_port: argument \"port\" value \"65536\" is not a port number (1-65535)"},
      {"linux",
       "firewall.remove_port",
       {{"port", " 80"}, {"protocol", "udp"}, {"backend", "ufw"}},
       "firewall.remove_port: argument \"port\" value \" 80\" is not a port number (1-65535)"},
      {"linux",
       "firewall.remove_port",
       {{"port", "65535"}, {"protocol", "udp"}, {"backend", "firewalld"}},
       ""},
      {"linux",
       "file.write_protected",
       {{"target", "hosts"}, {"contentB64", std::string(21849, '!')}},
       "file.write_protected: argument \"contentB64\" is too long (21849 > 21848 bytes)"},
      {"linux",
       "file.write_protected",
       {{"target", "hosts"}, {"contentB64", ""}},
       "file.write_protected: argument \"contentB64\" is not valid base64"},
      {"linux",
       "file.write_protected",
       {{"target", "hosts"}, {"contentB64", "aGVsbG8"}},
       "file.write_protected: argument \"contentB64\" is not valid base64"},
      {"linux", "file.write_protected", {{"target", "hosts"}, {"contentB64", "aGVs\r\nbG8="}}, ""},
      {"darwin", "file.write_protected", {{"target", "hosts"}, {"contentB64", std::string(21848, 'A')}}, ""},
      {"linux",
       "command.run_as_admin",
       {{"command", "   "}},
       "command.run_as_admin: argument \"command\" is empty"},
      {"linux",
       "command.run_as_admin",
       {{"command", "ls\tx"}},
       "command.run_as_admin: argument \"command\" contains an invisible, direction-changing or control "
       "character "
       "(U+0009)"},
      {"linux",
       "command.run_as_admin",
       {{"command", "ls\n"}},
       "command.run_as_admin: argument \"command\" contains an invisible, direction-changing or control "
       "character "
       "(U+000A)"},
      {"linux",
       "command.run_as_admin",
       {{"command", "echo \u202Egnp.exe"}},
       "command.run_as_admin: argument \"command\" contains an invisible, direction-changing or control "
       "character "
       "(U+202E)"},
      {"linux",
       "command.run_as_admin",
       {{"command", "r\u200Bm -rf x"}},
       "command.run_as_admin: argument \"command\" contains an invisible, direction-changing or control "
       "character "
       "(U+200B)"},
      {"linux",
       "command.run_as_admin",
       {{"command", "echo \U000E0001"}},
       "command.run_as_admin: argument \"command\" contains an invisible, direction-changing or control "
       "character "
       "(U+E0001)"},
      {"linux",
       "command.run_as_admin",
       {{"command", "ls \xFF"}},
       "command.run_as_admin: argument \"command\" is not valid UTF-8"},
      {"linux",
       "command.run_as_admin",
       {{"command", std::string(1025, 'a')}},
       "command.run_as_admin: argument \"command\" is too long (1025 > 1024 bytes)"},
      {"linux", "command.run_as_admin", {{"command", "ls -la"}}, ""},
      {"linux", "command.run_as_admin", {{"command", "echo café 😀"}}, ""},
      {"linux", "file.restore", {{"target", "hosts"}, {"backupId", backupId}}, ""},
      {"linux",
       "file.restore",
       {{"target", "hosts"}, {"backupId", backupId + "\n"}},
       "file.restore: argument \"backupId\" value \"" + backupId + "\\n\" does not match ^[a-z0-9-]{1,64}$"},
      {"linux", "package.install", {{"manager", "apt"}, {"package", "libc6:amd64"}}, ""},
      {"windows",
       "package.install",
       {{"manager", "apt"}, {"package", "x"}},
       "package.install: argument \"manager\" value \"apt\" is not one of [winget]"},
      {"linux", "device.rescan", {}, ""},
      {"linux", "device.rescan", {{"bus", "usb"}}, "device.rescan: unknown argument \"bus\""},
  };
  for (const Case& c : cases) {
    auto got = Built().Validate(c.system, c.op, c.args);
    if (c.err.empty()) {
      EXPECT_TRUE(got) << c.op << " on " << c.system << ": " << got.error().Message();
      if (got) {
        EXPECT_EQ((*got)->id, c.op);
      }
    } else {
      ASSERT_FALSE(got) << c.op << " on " << c.system << " should fail with " << c.err;
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
}

// No built-in argument combines every test, so a spec of our own shows
// their order: length, allowed list (per system when given), pattern, kind.
TEST(Manifest, CheckOrder) {
  auto spec = ParseManifest(
      R"({"ops":[{"id":"a","args":{"x":{"enum":["0x1","zz"],"pattern":"^[0-9]","kind":"port","maxLen":3},
    "y":{"enum":["never"],"enumByOS":{"linux":["9"]},"pattern":"^[a-z]$","kind":"path"}}}]})");
  ASSERT_TRUE(spec) << spec.error().Message();
  const ArgSpec& x = spec->Op("a")->args.at("x");
  const ArgSpec& y = spec->Op("a")->args.at("y");
  struct Case {
    const ArgSpec* spec;
    std::string system, value, err;
  };
  const Case cases[] = {
      {&x, "linux", "zzzz", "is too long (4 > 3 bytes)"},
      {&x, "linux", "1", "value \"1\" is not one of [0x1 zz]"},
      {&x, "linux", "zz", "value \"zz\" does not match ^[0-9]"},
      {&x, "linux", "0x1", "value \"0x1\" is not a port number (1-65535)"},
      {&y, "darwin", "never", "is not available on darwin"},
      {&y, "linux", "never", "value \"never\" is not one of [9]"},
      {&y, "linux", "9", "value \"9\" does not match ^[a-z]$"},
  };
  for (const Case& c : cases) {
    Status st = c.spec->Check(c.system, c.value);
    ASSERT_FALSE(st) << c.value;
    EXPECT_EQ(st.error().Message(), c.err) << c.value;
  }
  ArgSpec unknown;
  unknown.kind = "path";
  EXPECT_EQ(unknown.Check("linux", "/etc").error().Message(), "has unknown kind \"path\"");
}

TEST(Manifest, SummaryAndEscaping) {
  const std::string file = "127.0.0.1 localhost\n::1 localhost\n";
  struct Case {
    std::string op;
    Args args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"service.control", {{"action", "stop"}, {"service", "cups"}}, "stop the system service \"cups\""},
      {"service.control", {{"action", "stop"}}, "stop the system service \"(default)\""},
      {"file.write_protected",
       {{"target", "hosts"}, {"contentB64", crypto::Base64Encode(file)}},
       "Replace the whole system hosts file with exactly this text (a backup is kept so this can be undone): "
       "\"127.0.0.1 localhost\\u{000A}::1 localhost\\u{000A}\""},
      {"file.write_protected",
       {{"target", "hosts"}, {"contentB64", "%%%"}},
       "Replace the whole system hosts file with exactly this text (a backup is kept so this can be undone): "
       "(content that is not valid base64)"},
      {"file.write_protected",
       {{"target", "hosts"}, {"contentB64", crypto::Base64Encode("{target} \"q\"")}},
       "Replace the whole system hosts file with exactly this text (a backup is kept so this can be undone): "
       "\"{target} \"q\"\""},
      {"command.run_as_admin",
       {{"command", "a\\b é \xFF 😀 \u200B\u202E\uFE0F\U000E0001 \xEF\xBF\xBD"}},
       "Run this exact command with administrator rights: "
       "a\\\\b \\u{00E9} \\x{FF} \\u{1F600} \\u{200B}\\u{202E}\\u{FE0F}\\u{E0001} \\u{FFFD}"},
      {"device.rescan", {}, "Ask the operating system to rescan for hardware devices"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Built().Op(c.op)->Summary(c.args), c.want) << c.op;
  }
  OpSpec odd;
  odd.describe = "{} {a-b} {x}{y} {{x}} {";
  EXPECT_EQ(odd.Summary({{"x", "1"}, {"y", "2"}}), "{} {a-b} 12 {1} {");

  EXPECT_EQ(DisplaySafe("a-Z 0~"), "a-Z 0~");
  EXPECT_EQ(DisplaySafe("\\"), "\\\\");
  EXPECT_EQ(DisplaySafe("é"), "\\u{00E9}");
  EXPECT_EQ(DisplaySafe("\xFF"), "\\x{FF}");
  EXPECT_EQ(DisplaySafe("a\x1B[2J\x7F"), "a\\u{001B}[2J\\u{007F}");  // controls at both ends of ASCII
  EXPECT_EQ(DisplaySafe("\xE2\x80"), "\\x{E2}\\x{80}");              // a cut sequence goes byte by byte
  EXPECT_EQ(text::EscapeFor("é\u200B\\", VisibleRune), "é\\u{200B}\\\\");
}

TEST(Manifest, VisibleAndInvisibleRunes) {
  struct Case {
    char32_t r;
    bool visible, invisible;
  };
  const Case cases[] = {
      {U'a', true, false},    {U' ', true, false},    {U'\t', false, false}, {0x00A0, false, false},
      {0x00E9, true, false},  {0x200B, false, true},  {0x202E, false, true}, {0xFE0F, false, true},
      {0x1F600, true, false}, {0xE0001, false, true}, {0x3164, false, true}, {0xFFFD, true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VisibleRune(c.r), c.visible) << std::hex << static_cast<uint32_t>(c.r);
    EXPECT_EQ(InvisibleRune(c.r), c.invisible) << std::hex << static_cast<uint32_t>(c.r);
  }
}

}  // namespace
}  // namespace hv::agentd::broker
