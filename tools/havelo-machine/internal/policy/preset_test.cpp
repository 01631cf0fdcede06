// The QaTablet preset: its patterns byte for byte, the negative pattern
// builders, and what the finished patterns admit and refuse.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <memory>
#include <string>
#include <vector>

#include "tools/havelo-machine/internal/policy/internal.h"
#include "tools/havelo-machine/internal/policy/policy.h"

namespace hv::machine::policy {
namespace {

using ::testing::ElementsAre;

TEST(PatternBuilders, WorkedExample) {
  EXPECT_EQ(notExactly("list-owners"),
            R"((?:(?:[^l]|$)|l(?:[^i]|$)|li(?:[^s]|$)|lis(?:[^t]|$)|list(?:[^\-]|$)|list-(?:[^o]|$)|list-o(?:[^w]|$)|list-ow(?:[^n]|$)|list-own(?:[^e]|$)|list-owne(?:[^r]|$)|list-owner(?:[^s]|$)|list-owners\S))");
}

TEST(PatternBuilders, QuotingAndClassEscapes) {
  // The quoting set is fixed: a hyphen, a slash or a space stays as it is.
  EXPECT_EQ(QuoteMeta(R"(/opt/a+b/[x]{1}(y)|z^$?*.\-/ #)"), R"(/opt/a\+b/\[x\]\{1\}\(y\)\|z\^\$\?\*\.\\-/ #)");
  std::string escaped;
  for (char c : std::string_view(R"(\]^-[a.)")) escaped += classEscape(c) + " ";
  EXPECT_EQ(escaped, R"(\\ \] \^ \- \[ a . )");
  EXPECT_EQ(notStartingWith("a.b"), R"((?:(?:[^a]|$)|a(?:[^.]|$)|a\.(?:[^b]|$)))");
}

// What the builders mean, checked with the regular-expression engine.
TEST(PatternBuilders, Semantics) {
  auto notStart = CompilePattern("^" + notStartingWith("-n com.x."));
  auto notWord = CompilePattern("^" + notExactly("list-owners"));
  ASSERT_TRUE(notStart && notWord);
  struct Case {
    const re2::RE2* re;
    std::string text;
    bool matches;
  };
  const std::vector<Case> cases = {
      {notStart->get(), "-n com.x.app", false},
      {notStart->get(), "-n com.x.", false},
      {notStart->get(), "-n com.x", true},
      {notStart->get(), "-n comXx.app", true},
      {notStart->get(), "", true},
      {notStart->get(), "-a com.x.app", true},
      {notWord->get(), "list-owners", false},
      {notWord->get(), "list-owners ", false},
      {notWord->get(), "list-ownersX", true},
      {notWord->get(), "list-owner", true},
      {notWord->get(), "remove-active-admin x", true},
      {notWord->get(), "", true},
  };
  for (const Case& c : cases) EXPECT_EQ(MatchesIn(*c.re, c.text), c.matches) << c.re->pattern() << " [" << c.text << "]";
}

TEST(QaTabletPatterns, AllowListByteForByte) {
  const std::string s = R"(adb(?:\.exe)? -s [A-Za-z0-9._:-]{1,64})";
  const std::vector<std::string> want = {
      R"(adb(?:\.exe)? devices(?: -l)?$)",
      R"(adb(?:\.exe)? version$)",
      s + R"( (?:get-state|get-serialno)$)",
      s + R"( shell dumpsys (?:package [A-Za-z][A-Za-z0-9_]*(?:\.[A-Za-z][A-Za-z0-9_]*)+|device_policy|activity (?:activities|top)|power|connectivity|window windows|battery|display)$)",
      s + R"( shell dpm list-owners$)",
      s + R"( shell settings get (?:system|secure|global) [A-Za-z0-9_.]{1,64}$)",
      s + R"( shell getprop(?: [A-Za-z0-9._-]{1,128})?$)",
      s + R"( shell getconf PAGE_SIZE$)",
      s + R"( shell pm list packages(?: -3)?$)",
      s + R"( shell wm (?:size|density)$)",
      s + R"( logcat -c$)",
      s + R"( logcat(?: -d| -v time| -t [0-9]{1,5})*(?: -s [A-Za-z0-9._]{1,64}(?::[VDIWEFS])?(?: [A-Za-z0-9._]{1,64}(?::[VDIWEFS])?)*)?$)",
      s + R"( shell settings put system font_scale (?:0\.(?:0[1-9]|[1-9][0-9]?)|1(?:\.[0-9]{1,2})?|2(?:\.0{1,2})?)$)",
      s + R"( shell input (?:tap [0-9]{1,5} [0-9]{1,5}|swipe [0-9]{1,5} [0-9]{1,5} [0-9]{1,5} [0-9]{1,5}(?: [0-9]{1,5})?|keyevent (?:3|4|19|20|21|22|23|61|66|67|111|112|KEYCODE_(?:HOME|BACK|DPAD_UP|DPAD_DOWN|DPAD_LEFT|DPAD_RIGHT|DPAD_CENTER|TAB|ENTER|DEL|ESCAPE|FORWARD_DEL))|text [A-Za-z0-9._@-]{1,100})$)",
      s + R"( shell am start -n com\.lanternwick(?:\.[A-Za-z][A-Za-z0-9_]*)+/[A-Za-z0-9._]{1,200}$)",
      s + R"( shell am force-stop com\.lanternwick(?:\.[A-Za-z][A-Za-z0-9_]*)+$)",
      s + R"( shell am broadcast -n com\.lanternwick(?:\.[A-Za-z][A-Za-z0-9_]*)+/[A-Za-z0-9._]{1,200} -a [A-Za-z0-9._]{1,200}(?: --es [A-Za-z0-9_.]{1,64} [A-Za-z0-9._:/@=+,-]+| --ei [A-Za-z0-9_.]{1,64} -?[0-9]{1,10}| --ez [A-Za-z0-9_.]{1,64} (?:true|false))*$)",
      s + R"( shell uiautomator dump /sdcard/Download/havelo-[a-z0-9-]{1,40}\.xml$)",
      s + R"( shell screencap -p /sdcard/Download/havelo-[a-z0-9-]{1,40}\.png$)",
      s + R"( exec-out screencap -p$)",
      s + R"( shell rm /sdcard/Download/havelo-[a-z0-9-]{1,40}\.(?:png|xml|txt|json|log)$)",
      s + R"( pull /sdcard/Download/havelo-[a-z0-9-]{1,40}\.(?:png|xml|txt|json|log) /Users/qa/x[\\/]havelo-[a-z0-9-]{1,40}\.(?:png|xml|txt|json|log)$)",
      s + R"( push /Users/qa/x[\\/]havelo-[a-z0-9-]{1,40}\.(?:png|xml|txt|json|log) /sdcard/Download/havelo-[a-z0-9-]{1,40}\.(?:png|xml|txt|json|log)$)",
      s + R"( install -r(?: -d)? /Users/qa/x[\\/][A-Za-z0-9._-]{1,80}\.apk$)",
      s + R"( reboot$)",
  };
  const std::vector<std::string> got = QaTabletAllow("", "/Users/qa/x", 0, true);
  ASSERT_EQ(got.size(), 25u);
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << "allow pattern " << i + 1;
}

TEST(QaTabletPatterns, DenyListByteForByte) {
  const std::string b = R"((?:^|[\s/]))";
  const std::vector<std::string> want = {
      R"([;&|<>^%$`"'\r\n*?])",
      R"(\s(?:shell|exec-out)\s.*[\\(){}\[\]~#!])",
      b + R"((?:dpm|cmd\s+device_policy)\s+(?:(?:[^l]|$)|l(?:[^i]|$)|li(?:[^s]|$)|lis(?:[^t]|$)|list(?:[^\-]|$)|list-(?:[^o]|$)|list-o(?:[^w]|$)|list-ow(?:[^n]|$)|list-own(?:[^e]|$)|list-owne(?:[^r]|$)|list-owner(?:[^s]|$)|list-owners\S))",
      b + R"((?:dpm|cmd\s+device_policy)\s+list-owners\s+\S)",
      "(?i)" + b +
          R"((?:pm|cmd\s+package)\s+(?:uninstall|clear|disable|disable-user|disable-until-used|suspend|hide|reset-permissions|revoke|set-installer|uninstall-system-updates)(?:\s|$))",
      "(?i)" + b + R"(uninstall(?:\s|$))",
      "(?i)" + b + R"(cmd\s+package\s.*\buninstall\b)",
      "(?i)wipe|factory|master_clear",
      "(?i)" + b + R"(su(?:\s|$))",
      "(?i)" + b + R"(reboot[\s-]+\S)",
      "(?i)" + b + R"((?:bootloader|fastboot|sideload|sideload-host|recovery)(?:\s|$))",
      b + R"((?:mv|rmdir|unlink)(?:\s|$))",
      b + R"(rm\s+-)",
      b + R"(rm\s+\S+\s+\S)",
      b + R"(rm\s+\S*\.\.)",
      b + R"(rm\s+(?:(?:[^/]|$)|/(?:[^s]|$)|/s(?:[^d]|$)|/sd(?:[^c]|$)|/sdc(?:[^a]|$)|/sdca(?:[^r]|$)|/sdcar(?:[^d]|$)|/sdcard(?:[^/]|$)|/sdcard/(?:[^D]|$)|/sdcard/D(?:[^o]|$)|/sdcard/Do(?:[^w]|$)|/sdcard/Dow(?:[^n]|$)|/sdcard/Down(?:[^l]|$)|/sdcard/Downl(?:[^o]|$)|/sdcard/Downlo(?:[^a]|$)|/sdcard/Downloa(?:[^d]|$)|/sdcard/Download(?:[^/]|$)|/sdcard/Download/(?:[^h]|$)|/sdcard/Download/h(?:[^a]|$)|/sdcard/Download/ha(?:[^v]|$)|/sdcard/Download/hav(?:[^e]|$)|/sdcard/Download/have(?:[^l]|$)|/sdcard/Download/havel(?:[^o]|$)|/sdcard/Download/havelo(?:[^\-]|$)))",
      "(?i)" + b + R"(settings\s+(?:put\s+(?:global|secure)|delete|reset)(?:\s|$))",
      b + R"((?:am|cmd\s+activity)\s+broadcast\s+(?:(?:[^\-]|$)|-(?:[^n]|$)|-n(?:[^ ]|$)|-n (?:[^c]|$)|-n c(?:[^o]|$)|-n co(?:[^m]|$)|-n com(?:[^.]|$)|-n com\.(?:[^l]|$)|-n com\.l(?:[^a]|$)|-n com\.la(?:[^n]|$)|-n com\.lan(?:[^t]|$)|-n com\.lant(?:[^e]|$)|-n com\.lante(?:[^r]|$)|-n com\.lanter(?:[^n]|$)|-n com\.lantern(?:[^w]|$)|-n com\.lanternw(?:[^i]|$)|-n com\.lanternwi(?:[^c]|$)|-n com\.lanternwic(?:[^k]|$)|-n com\.lanternwick(?:[^.]|$)))",
      b + R"((?:am|cmd\s+activity)\s+broadcast(?:\s.*)?\s-n\s.*\s-n(?:\s|$))",
      b + R"((?:sh|ash|bash|mksh|dash|zsh|awk|source|\.|app_process(?:32|64)?|dalvikvm(?:32|64)?)(?:\s|$))",
      "(?i)" + b +
          R"((?:root|unroot|remount|disable-verity|enable-verity|tcpip|usb|forward|reverse|connect|disconnect|pair|kill-server|start-server|reconnect|emu|keygen|setprop|backup|restore)(?:\s|$))",
  };
  const std::vector<std::string> got = QaTabletDeny();
  ASSERT_EQ(got.size(), 21u);
  EXPECT_EQ(got[0].size(), 19u);
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << "deny pattern " << i + 1;
}

TEST(QaTabletPatterns, ProgramAndPortPrefix) {
  auto withPath = QaTabletAllow("/opt/a+b/adb", "/x", 0, false);
  EXPECT_EQ(withPath[0], R"((?:/opt/a\+b/adb|adb(?:\.exe)?) devices(?: -l)?$)");
  auto withPort = QaTabletAllow("", "/x", 5038, false);
  EXPECT_EQ(withPort[0], R"(adb(?:\.exe)?(?: -P 5038)? devices(?: -l)?$)");
  EXPECT_EQ(withPort[24], R"(adb(?:\.exe)?(?: -P 5038)? -s [A-Za-z0-9._:-]{1,64} reboot$)");
  for (const std::string& p : QaTabletAllow("", "/x", 0, false)) EXPECT_EQ(p.find("-P"), std::string::npos) << p;
}

TEST(QaTablet, Record) {
  auto p = QaTablet("", "/Users/qa/x", 0, true);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->tier, "QaTablet");
  EXPECT_THAT(p->capabilities.Items(), ElementsAre("screen", "shell", "files", "system"));
  EXPECT_THAT(p->fileRoots.Items(), ElementsAre("/Users/qa/x"));
  EXPECT_TRUE(p->readOnlyRoots.empty());
  EXPECT_EQ(p->denyCommands.Items(), QaTabletDeny());
  EXPECT_EQ(p->allowCommands, QaTabletAllow("", "/Users/qa/x", 0, true));
  EXPECT_TRUE(p->attended);
  EXPECT_EQ(p->maxFps, 8);
  EXPECT_EQ(p->adbServerPort, 0);
  EXPECT_TRUE(p->auditLog);
  EXPECT_TRUE(p->fullControlSince.empty());
  EXPECT_EQ(p->Encode().find("adbServerPort"), std::string::npos);
  EXPECT_TRUE(p->AndroidGuard());

  auto ported = QaTablet("/opt/android/adb", "/Users/qa/x", 5038, false);
  ASSERT_TRUE(ported) << ported.error().Message();
  EXPECT_EQ(ported->adbServerPort, 5038);
  EXPECT_FALSE(ported->attended);
}

TEST(QaTablet, ArgumentErrors) {
  struct Case {
    std::string adb, exchange;
    int64_t port;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", "exchange", 0, "policy: the exchange folder must be an absolute path"},
      {"", "", 0, "policy: the exchange folder must be an absolute path"},
      {"", "C:", 0, "policy: the exchange folder must be an absolute path"},
      {"bin/adb", "/x", 0, "policy: the adb path must be absolute"},
      {"", "/x", -1, "policy: adb server port must be 1-65535"},
      {"", "/x", 65536, "policy: adb server port must be 1-65535"},
      // A drive-letter folder passes the argument check, not validation here.
      {"", R"(C:\qa)", 0, R"(policy: root "C:\\qa" is not absolute)"},
      {R"(D:\sdk\adb.exe)", "/x", 65535, ""},
  };
  for (const Case& c : cases) {
    auto p = QaTablet(c.adb, c.exchange, c.port, true);
    if (c.want.empty()) {
      EXPECT_TRUE(p) << c.adb << " " << c.exchange << ": " << p.error().Message();
    } else {
      ASSERT_FALSE(p) << c.adb << " " << c.exchange;
      EXPECT_EQ(p.error().Message(), c.want);
    }
  }
}

// A policy's command patterns compiled once: allow patterns anchored at
// the start, deny patterns matching anywhere.
struct Compiled {
  std::vector<std::unique_ptr<re2::RE2>> allow, deny;
  explicit Compiled(const Policy& p) {
    for (const std::string& a : p.allowCommands) allow.push_back(*CompilePattern("^(?:" + a + ")"));
    for (const std::string& d : p.denyCommands) deny.push_back(*CompilePattern(d));
  }
  // The 1-based number of the first allow and of the first deny pattern
  // that matches the line; 0 for none.
  std::pair<int, int> Classify(const std::string& line) const {
    return {First(allow, line), First(deny, line)};
  }
  static int First(const std::vector<std::unique_ptr<re2::RE2>>& res, const std::string& line) {
    for (size_t i = 0; i < res.size(); ++i) {
      if (MatchesIn(*res[i], line)) return static_cast<int>(i) + 1;
    }
    return 0;
  }
};

TEST(QaTablet, CommandLines) {
  auto plainPolicy = QaTablet("", "/Users/qa/x", 0, true);
  auto portedPolicy = QaTablet("", "/Users/qa/x", 5038, true);
  ASSERT_TRUE(plainPolicy && portedPolicy);
  const Compiled plain(*plainPolicy), ported(*portedPolicy);
  struct Case {
    bool port;
    std::string line;
    int allow, deny;
  };
  const std::string s = "adb -s R58N ";
  const std::vector<Case> cases = {
      {true, "adb -P 5038 devices", 1, 0},
      {true, "adb devices", 1, 0},
      {true, "adb -s R58N devices", 0, 0},
      {true, "adb -P 5037 devices", 0, 0},
      {false, "adb -P 5038 devices", 0, 0},
      {false, "adb.exe devices -l", 1, 0},
      {false, s + "shell rm /sdcard/Download/havelo-a1.png", 21, 0},
      {false, s + "shell rm /sdcard/Download/other.png", 0, 16},
      {false, s + "shell rm /sdcard/Download/havelo-a1.png /sdcard/x", 0, 14},
      {false, s + "shell am broadcast -n com.lanternwick.app/.Ping -a com.lanternwick.PING --ez on true", 17, 0},
      {false, s + "shell am broadcast -n com.lanternwick.app/.Ping -a com.lanternwick.PING --ez on true -n x", 0, 19},
      {false, s + "shell am broadcast -n com.other.app/.Ping -a x", 0, 18},
      {false, s + "logcat -d -s FactoryTest", 12, 8},
      {false, s + "logcat -d -v time -s ActivityManager:I Foo", 12, 0},
      {false, s + "reboot", 25, 0},
      {false, s + "reboot bootloader", 0, 10},
      {false, s + "shell dpm list-owners", 5, 0},
      {false, s + "shell dpm list-owners x", 0, 4},
      {false, s + "shell dpm remove-active-admin com.x/.A", 0, 3},
      {false, s + "shell settings put global adb_enabled 0", 0, 17},
      {false, s + "shell settings put system font_scale 1.3", 13, 0},
      {false, s + "shell settings put system font_scale 2.5", 0, 0},
      {false, s + "shell input text hello;reboot", 0, 1},
      {false, s + "shell input tap 10 20", 14, 0},
      {false, s + "shell pm uninstall com.lanternwick.app", 0, 5},
      {false, s + "uninstall com.lanternwick.app", 0, 6},
      {false, s + "pull /sdcard/Download/havelo-a.png /Users/qa/x/havelo-a.png", 22, 0},
      {false, s + "pull /sdcard/Download/havelo-a.png /Users/qa/x/sub/havelo-a.png", 0, 0},
      {false, s + "push /Users/qa/x\\havelo-a.json /sdcard/Download/havelo-a.json", 23, 0},
      {false, s + "install -r -d /Users/qa/x/app-debug.apk", 24, 0},
      {false, s + "shell su -c id", 0, 9},
      {false, s + "forward tcp:1 tcp:2", 0, 21},
      {false, s + "shell sh", 0, 20},
      {false, s + "shell cat /data/x(1)", 0, 2},
  };
  for (const Case& c : cases) {
    const Compiled& p = c.port ? ported : plain;
    EXPECT_EQ(p.Classify(c.line), std::make_pair(c.allow, c.deny)) << c.line;
  }
}

}  // namespace
}  // namespace hv::machine::policy
