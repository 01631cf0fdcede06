// The Android command guard, the adb server rules and the remote-child
// environment.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/havelo-machine/internal/policy/internal.h"
#include "tools/havelo-machine/internal/policy/policy.h"

namespace hv::machine::policy {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// A command line as words separated by spaces; a word that holds spaces is
// written in square brackets.
std::vector<std::string> Argv(std::string_view line) {
  // Runs of spaces yield no empty words; an empty word has to be written as "[]".
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ') {
      ++i;
    } else if (line[i] == '[') {
      // Brackets do not nest: the first "]" ends the word. A "[" counts only at the start of a
      // word, and each one needs its "]" later in the line.
      const size_t close = line.find(']', i);
      out.emplace_back(line.substr(i + 1, close - i - 1));
      i = close + 1;
    } else {
      // For the last word find returns npos, and min turns that into the end of the line.
      const size_t end = std::min(line.find(' ', i), line.size());
      out.emplace_back(line.substr(i, end - i));
      i = end;
    }
  }
  return out;
}

// Each copy ends with a space, so a program name can be appended directly: Repeat("busybox", 2) +
// "getprop" gives "busybox busybox getprop".
std::string Repeat(std::string_view word, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out.append(word).append(" ");
  return out;
}

// The default tier switches the guard on and the single root is the one the transfer cases use.
// Passing a tier such as "Lab" gives the same policy without the guard.
Policy Guarded(std::string tier = "Default") {
  Policy p;
  p.tier = std::move(tier);
  p.fileRoots = {"/Users/qa/x"};
  return p;
}

// Runs each line through Argv and the complete guard, so a case covers adb's global options, the
// command and, for shell and exec-out, the second parse of the device line.
TEST(AndroidGuard, CommandLines) {
  struct Case {
    std::string line;
    bool allowed;
  };
  // Brackets decide what adb receives as one argument: "[input text hello]" is a single argument
  // that the guard must split itself. Quotes inside a line are not touched by Argv; they reach
  // androidWords as they are. When a table row or a wrapper changes, add one line that passes and
  // one close to it that is refused.
  const std::vector<Case> cases = {
      {"adb devices -l", true},
      {"adb -s emulator-5554 shell input tap 10 20", true},
      {"adb -e exec-out screencap -p", true},
      {"adb shell [input text hello]", true},
      {"adb", false},
      {"adb -s", false},
      {"adb -q devices", false},
      {"adb shell", false},
      {"adb shell ls", false},
      {"adb version 1", false},
      {"adb shell [sh -c 'input keyevent 4']", true},
      {"adb shell [sh -c 'input keyevent 4; reboot']", false},
      {"adb shell [input text \"a b\"]", false},
      {"adb shell env LANG=C getprop ro.build.version.sdk", true},
      {"adb shell env PATH=/x getprop", false},
      {"adb shell cmd package list packages -3", true},
      {"adb shell /system/bin/pm list packages", true},
      {"adb shell cmd package uninstall x", false},
      {"adb shell settings --user 0 get global adb_enabled", true},
      {"adb shell settings --user 10 get global adb_enabled", false},
      {"adb pull /sdcard/Download/havelo-shot-1.png /Users/qa/x/havelo-shot-1.png", true},
      {"adb pull /sdcard/Download/havelo-shot-1.png /Users/qa/x/sub/havelo-shot-1.png", false},
      {"adb pull /sdcard/Download/havelo-shot-1.png /Users/qa/xy/havelo-shot-1.png", false},
      {"adb install -r -d /Users/qa/x/app-debug.apk", true},
      {"adb install /Users/qa/x/app-debug.apk", false},
      {"adb shell " + Repeat("busybox", 15) + "getprop", true},
      {"adb shell " + Repeat("busybox", 16) + "getprop", false},

      // Global options: values separate or attached.
      {"adb -sR58N -P5038 -t 3 --one-device R58N -d version", true},
      {"adb -H host -L tcp:5037 get-state", true},  // the server rules are CheckAdbServer's
      {"adb -Q devices", false},
      {"adb --one-device", false},
      {"adb -s R58N", false},
      {"adb forward tcp:1 tcp:2", false},
      {"adb [] devices", false},
      // adb commands with fixed arguments.
      {"adb devices -l -l", false},
      {"adb get-serialno", true},
      {"adb reboot", true},
      {"adb reboot bootloader", false},
      {"adb logcat -d -v time -s Foo:I Bar", true},
      {"adb logcat -c", true},
      {"adb logcat -s [Foo I]", false},
      {"adb logcat -s Foo;rm", false},
      {"adb logcat -d -d []", false},
      // Transfers: only directly in a file root, only exchange names.
      {"adb push /Users/qa/x/havelo-a.txt /sdcard/Download/havelo-a.txt", true},
      {"adb push /Users/qa/x\\havelo-a.txt /sdcard/Download/havelo-a.txt", true},
      {"adb push /Users/qa/x/havelo-a.txt /sdcard/Download/havelo-a.txt extra", false},
      {"adb pull /sdcard/Download/../havelo-a.png /Users/qa/x/havelo-a.png", false},
      {"adb pull /sdcard/Download/havelo-A.png /Users/qa/x/havelo-a.png", false},
      {"adb pull /sdcard/Download/havelo-a.png /Users/qa/x//havelo-a.png", false},
      {"adb install -r /Users/qa/x/app.apk", true},
      {"adb install -r /Users/qa/x/../app.apk", false},
      {"adb install -r -d", false},
      {"adb install -r -d -d /Users/qa/x/app.apk", false},
      {"adb install -d -r /Users/qa/x/app.apk", false},
      // Shell options.
      {"adb shell -T -x -n -- getprop", true},
      {"adb shell -tt -e none getprop", true},
      {"adb shell -e", false},
      {"adb shell -u getprop", false},
      {"adb shell -- -T getprop", false},
      {"adb exec-out [screencap -p /sdcard/Download/havelo-s.png]", true},
      // The device-side re-parse: quotes, metacharacters, bytes.
      {"adb shell [\"input\" 'text' hello]", true},
      {"adb shell [in'put' tap 1 2]", true},
      {"adb shell [input\ttap  1   2]", true},
      {"adb shell [input text 'a|b']", false},
      {"adb shell [input text \"$(reboot)\"]", false},
      {"adb shell [input text `id`]", false},
      {"adb shell [input text 'abc]", false},
      {"adb shell [input text '']", false},
      {"adb shell ['']", false},
      {"adb shell [getprop\nreboot]", false},
      {"adb shell [input text caf\xc3\xa9]", false},
      {"adb shell [input text a\\ b]", false},
      {"adb shell input text " + std::string(70000, 'a'), false},
      // Nested programs.
      {"adb shell [sh -c \"sh -c 'getprop ro.x'\"]", true},
      {"adb shell [sh -c]", false},
      {"adb shell [sh -c getprop extra]", false},
      {"adb shell [bash -x -c getprop]", false},
      {"adb shell [/system/bin/sh -c 'wm size']", true},
      {"adb exec-out [sh -c 'sh -c \"reboot now\"']", false},
      {"adb shell env -i LC_ALL=C.UTF-8 -- /system/bin/wm size", true},
      {"adb shell env --ignore-environment LC_CTYPE=C LANG=en_US.UTF-8 dumpsys battery", true},
      {"adb shell env", false},
      {"adb shell env -u X getprop", false},
      {"adb shell env LD_PRELOAD=/x.so getprop", false},
      {"adb shell env [LANG=a b] getprop", false},
      // A word with "=" in the program's place is an assignment to the
      // device's shell and to env, which then run the next word instead.
      {"adb shell A=/system/bin/getprop sh", false},
      {"adb shell LANG=C getprop", false},
      {"adb shell [sh -c 'X=/getprop reboot']", false},
      {"adb shell env ['A=b c/getprop'] sh", false},
      {"adb shell busybox X=/wm size", false},
      // In an argument "=" is only text.
      {"adb shell am broadcast -n com.lanternwick.app/.Ping -a A --es k a=b", true},
      {"adb shell cmd -w activity force-stop com.lanternwick.app", true},
      {"adb shell cmd --wait-for-service device_policy list-owners", true},
      {"adb shell cmd settings get secure android_id", true},
      {"adb shell cmd", false},
      {"adb shell cmd -w", false},
      {"adb shell cmd window list", false},
      {"adb shell toybox -- getprop", true},
      {"adb shell toybox rm -rf /", false},
      {"adb shell settings --user 0 put system font_scale 1", false},
      {"adb shell settings --user", false},
      {"adb shell settings put system font_scale 1.25", true},
      {"adb shell settings put global adb_enabled 0", false},
      // The device program table.
      {"adb shell getprop", true},
      {"adb shell reboot", true},
      {"adb shell reboot recovery", false},
      {"adb shell rm /sdcard/Download/havelo-a.png", true},
      {"adb shell rm -f /sdcard/Download/havelo-a.png", false},
      {"adb shell dpm list-owners", true},
      {"adb shell dpm list-owners x", false},
      {"adb shell dumpsys activity top", true},
      {"adb shell dumpsys package com.lanternwick.app", true},
      {"adb shell uiautomator dump /sdcard/Download/havelo-ui.xml", true},
      {"adb shell am start -n com.lanternwick.app/.Main", true},
      {"adb shell am start -n com.other.app/.Main", false},
      {"adb shell am broadcast -n com.lanternwick.app/.Ping -a com.lanternwick.PING --ez on true --ei n -5", true},
      {"adb shell input keyevent KEYCODE_POWER", false},
      {"adb shell logcat -d -s Foo", true},
      {"adb shell getconf PAGE_SIZE", true},
      {"adb shell cat /sdcard/Download/havelo-a.txt", false},
  };
  // The Default tier is used so that the guard is on; the paths in the transfer cases depend on
  // the root /Users/qa/x set there.
  const Policy p = Guarded();
  // Without the guard CheckAndroidCommand returns Ok for any line, so going on would only bury the
  // cause under many failed cases.
  ASSERT_TRUE(p.AndroidGuard());
  for (const Case& c : cases) {
    const std::vector<std::string> argv = Argv(c.line);
    Status st = p.CheckAndroidCommand(argv);
    // One case carries 70000 letters, so the line is cut before it is printed.
    const std::string shown = c.line.substr(0, 120);
    EXPECT_EQ(bool(st), c.allowed) << shown;
    if (!st) {
      // A refusal has to be this very error, so that a failure of another kind does not count as a
      // correct denial.
      EXPECT_TRUE(IsExactly(st.error(), ErrAndroidDenied)) << shown;
    }
  }
}

// Covers which policies are guarded, what the guard does with other programs, and how a
// FullControl box lifts it.
TEST(AndroidGuard, WhenItApplies) {
  struct Case {
    std::string tier;
    bool allow, deny, want;
  };
  // The first three rows show that case does not matter in tier names. "Lab" with both lists is
  // unguarded because the lists count only when the tier is empty, and the last four rows show
  // that then both of them are needed.
  for (const Case& c : std::vector<Case>{{"QaTablet", false, false, true},
                                         {"qatablet", false, false, true},
                                         {"DEFAULT", false, false, true},
                                         {"Lab", true, true, false},
                                         {"", true, true, true},
                                         {"", true, false, false},
                                         {"", false, true, false},
                                         {"", false, false, false}}) {
    Policy p;
    p.tier = c.tier;
    // AndroidGuard looks only at whether the lists are empty, so the entries themselves do not
    // matter.
    if (c.allow) p.allowCommands = {"adb"};
    if (c.deny) p.denyCommands = {"rm"};
    EXPECT_EQ(p.AndroidGuard(), c.want) << c.tier << " " << c.allow << c.deny;
  }

  // A program other than adb: the Default tier lets it pass, while the tablet tier refuses
  // everything that is not adb.
  const std::vector<std::string> ls = {"ls", "-la"};
  // The guard refuses this line because reboot takes no argument, so wherever it passes below, the
  // guard must be off.
  const std::vector<std::string> reboot = Argv("adb reboot bootloader");
  EXPECT_TRUE(Guarded("Default").CheckAndroidCommand(ls));
  EXPECT_FALSE(Guarded("qatablet").CheckAndroidCommand(ls));
  EXPECT_TRUE(Guarded("Lab").CheckAndroidCommand(reboot));
  // An empty command line passes even with the guard on, since the check returns before it reads
  // argv[0].
  EXPECT_TRUE(Guarded("Default").CheckAndroidCommand(std::vector<std::string>{}));

  // FullControl lifts the guard on the policy in force.
  Policy boxed = Guarded("QaTablet");
  // The box runs four hours, from 12:00 to 16:00. It must not exceed kMaxFullControl, or the
  // window is invalid and the check at 13:00 fails.
  boxed.fullControlSince = "2025-06-01T12:00:00Z";
  boxed.fullControlUntil = "2025-06-01T16:00:00Z";
  // Filling in the two fields does not lift the guard by itself; only the copy made by At carries
  // the flag.
  EXPECT_FALSE(boxed.CheckAndroidCommand(reboot));
  // 13:00 lies inside the box, so the copy has the guard off.
  EXPECT_TRUE(boxed.At(gotime::Time::Date(2025, 6, 1, 13, 0, 0)).CheckAndroidCommand(reboot));
  // 17:00 is past the end, so the copy keeps the tablet tier and its guard.
  EXPECT_FALSE(boxed.At(gotime::Time::Date(2025, 6, 1, 17, 0, 0)).CheckAndroidCommand(reboot));
}

TEST(AndroidGuard, TransfersNeedAFileRoot) {
  Policy p = Guarded();
  // The device name is valid in all pulls of this test, so each result depends on the local folder
  // alone.
  const std::vector<std::string> pull =
      Argv("adb pull /sdcard/Download/havelo-a.png /Users/qa/ro/havelo-a.png");
  EXPECT_FALSE(p.CheckAndroidCommand(pull));
  p.readOnlyRoots = {"/Users/qa/ro"};
  EXPECT_FALSE(p.CheckAndroidCommand(pull));  // read-only roots do not count
  // The first root does not match and the second does, which shows that the loop goes on after a
  // root that fails.
  p.fileRoots = {"/Users/qa/x", "/Users/qa/ro"};
  EXPECT_TRUE(p.CheckAndroidCommand(pull));
  // A root is a literal folder name, not a pattern.
  p.fileRoots = {"/Users/qa/r."};
  // Unquoted, the dot in "r." would match the "o" of "ro" and let this pull through.
  EXPECT_FALSE(p.CheckAndroidCommand(pull));
  // Parentheses and "+" have a meaning in a pattern, so this root matches only if it was quoted
  // first.
  p.fileRoots = {"/Users/qa (2)/x+y"};
  EXPECT_TRUE(p.CheckAndroidCommand(
      Argv("adb pull /sdcard/Download/havelo-a.png [/Users/qa (2)/x+y/havelo-a.png]")));
  // With no roots even a push that is otherwise well formed is refused.
  p.fileRoots = StringList();
  EXPECT_FALSE(p.CheckAndroidCommand(Argv("adb push /Users/qa/x/havelo-a.txt /sdcard/Download/havelo-a.txt")));
}

TEST(AndroidWords, Split) {
  // Quoted and bare parts that touch form one word, so 'b c'd gives "b cd". The apostrophe inside
  // double quotes is kept, '' alone gives an empty word, and the "" after g adds nothing.
  auto w = androidWords("a 'b c'd \"e'f\" '' \t g\"\"");
  ASSERT_TRUE(w);
  EXPECT_THAT(*w, ElementsAre("a", "b cd", "e'f", "", "g"));

  // Covers lines without a word, quotes left open, a metacharacter both bare and in quotes,
  // control bytes, and bytes outside ASCII.
  for (std::string_view bad : {"", "  \t ", "a'b", "a\"b'", "a;b", "'a;b'", "a\x7f", "a\nb", "a\rb", "\xc3\xa9",
                               "a\\b", "a~", "#x", "a!"}) {
    auto r = androidWords(bad);
    EXPECT_FALSE(r) << "[" << bad << "]";
    // EXPECT_FALSE does not stop the test, so the error is read only when there is one.
    if (!r) {
      EXPECT_TRUE(IsExactly(r.error(), ErrAndroidDenied));
    }
  }
  // The two lengths on either side of the limit: 65536 bytes pass and 65537 do not.
  EXPECT_TRUE(androidWords(std::string(65536, 'a')));
  EXPECT_FALSE(androidWords(std::string(65537, 'a')));
}

// Calls androidMatch with patterns that are mostly not in the table, so they are compiled for the
// call instead of being found among the fixed ones.
TEST(AndroidMatch, WholeWordsOnly) {
  const std::vector<std::string> ok = {"tap", "1", "2"};
  // The three words are joined to "tap 1 2" before they are matched.
  EXPECT_TRUE(androidMatch(ok, "tap [0-9] [0-9]"));
  EXPECT_FALSE(androidMatch(ok, "tap [0-9]"));  // anchored at both ends
  EXPECT_TRUE(androidMatch(std::vector<std::string>{}, ""));
  // This would join to the same empty text as no words at all; only the check of the single words
  // tells them apart.
  EXPECT_FALSE(androidMatch(std::vector<std::string>{""}, ""));
  EXPECT_FALSE(androidMatch(std::vector<std::string>{"a b"}, "a b"));
  // The dot would match the tab, so it is again the word check that refuses.
  EXPECT_FALSE(androidMatch(std::vector<std::string>{"a\tb"}, "a.b"));
  EXPECT_FALSE(androidMatch(std::vector<std::string>{"a"}, "("));  // a broken pattern refuses
  // An empty pattern means a known program without arguments, unlike the nullopt that "cat" gets
  // below.
  EXPECT_EQ(DevicePattern("reboot"), std::optional<std::string_view>(""));
  EXPECT_FALSE(DevicePattern("cat"));
}

// The rows built from shared pieces, as written.
TEST(DeviceProgramTable, ComposedRows) {
  // The patterns are written out in full, so a change to a shared piece shows up in each row here
  // that uses it. In the font_scale row the values run from 0.01 to 2.00: 1.25 matches, while 0,
  // 0.00 and 2.01 do not. In the logcat row each leading option takes the space after it or the
  // end of the text, so "-d -v time -s Foo:I Bar" is read as "-d ", "-v time " and the tag list.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"am",
       R"((?:start -n com\.lanternwick(?:\.[A-Za-z][A-Za-z0-9_]*)+/[A-Za-z0-9._]{1,200}|force-stop com\.lanternwick(?:\.[A-Za-z][A-Za-z0-9_]*)+|broadcast -n com\.lanternwick(?:\.[A-Za-z][A-Za-z0-9_]*)+/[A-Za-z0-9._]{1,200} -a [A-Za-z0-9._]{1,200}(?: --es [A-Za-z0-9_.]{1,64} [A-Za-z0-9._:/@=+,-]+| --ei [A-Za-z0-9_.]{1,64} -?[0-9]{1,10}| --ez [A-Za-z0-9_.]{1,64} (?:true|false))*))"},
      {"settings",
       R"((?:get (?:system|secure|global) [A-Za-z0-9_.]{1,64}|put system font_scale (?:0\.(?:0[1-9]|[1-9][0-9]?)|1(?:\.[0-9]{1,2})?|2(?:\.0{1,2})?)))"},
      {"rm", R"(/sdcard/Download/havelo-[a-z0-9-]{1,40}\.(?:png|xml|txt|json|log))"},
      {"logcat",
       R"((?:-c|(?:(?:-d|-v time|-t [0-9]{1,5})(?: |$))*(?:-s [A-Za-z0-9._]{1,64}(?::[VDIWEFS])?(?: [A-Za-z0-9._]{1,64}(?::[VDIWEFS])?)*)?))"},
      {"uiautomator", R"(dump /sdcard/Download/havelo-[a-z0-9-]{1,40}\.xml)"},
      {"screencap", R"(-p(?: /sdcard/Download/havelo-[a-z0-9-]{1,40}\.png)?)"},
  };
  // Compares the pattern text itself, so even an equivalent spelling of a pattern fails here.
  for (const auto& [name, want] : rows) EXPECT_EQ(DevicePattern(name), std::optional<std::string_view>(want)) << name;
}

TEST(CheckAdbServer, FixedPort) {
  Policy p;
  // With a port set, adb lines may name this port or none; the cases below spell out both.
  p.adbServerPort = 5038;
  struct Case {
    std::string line;
    std::string want;  // "" passes
  };
  // The common start of the messages; each refused case adds its own reason to it.
  const std::string fixed = "this machine's policy fixes the adb server: ";
  // The want column is the whole message. -P50380 begins with the fixed port and must still be
  // refused, so the entire number has to be compared. A value after -s is skipped, and options
  // after the command belong to the command. The fastboot line passes because the rule is for adb
  // alone, whereas ADB.EXE with a Windows path counts as adb.
  const std::vector<Case> cases = {
      {"adb -P 5038 devices", ""},
      {"adb -P5038 devices", ""},
      {"adb devices", ""},
      {"adb -s -P devices", ""},  // a serial that looks like an option
      {"adb shell -H x", ""},     // options of the command are not adb's
      {"adb --one-device R58N -d -e version", ""},
      {"adb", ""},
      {"adb -P 5037 devices", fixed + "only -P 5038 is allowed"},
      {"adb -P", fixed + "only -P 5038 is allowed"},
      {"adb -P50380 devices", fixed + "only -P 5038 is allowed"},
      {"adb -H host devices", fixed + "-H and -L (another adb server) are refused"},
      {"adb -s R58N -Ltcp:1 devices", fixed + "-H and -L (another adb server) are refused"},
      {"adb -a devices", fixed + "-a (an adb server listening on every interface) is refused"},
      {"C:\\sdk\\ADB.EXE -H host devices", fixed + "-H and -L (another adb server) are refused"},
      {"fastboot -H host", ""},
  };
  for (const Case& c : cases) {
    Status st = p.CheckAdbServer(Argv(c.line));
    if (c.want.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a status that is Ok.
      EXPECT_TRUE(st) << c.line << ": " << st.error().Message();
    } else {
      // This has to be ASSERT, because the next lines read the error and need one to be there.
      ASSERT_FALSE(st) << c.line;
      EXPECT_EQ(st.error().Message(), c.want) << c.line;
      // Besides the exact text, callers must be able to recognise the kind of error with Is.
      EXPECT_TRUE(Is(st.error(), ErrAdbServerFixed)) << c.line;
    }
  }
  // Port 0 means that no server is fixed, so even -H and -a pass.
  p.adbServerPort = 0;
  EXPECT_TRUE(p.CheckAdbServer(Argv("adb -H host -a devices")));
}

TEST(AdbEnvironment, FixedAndStripped) {
  Policy p;
  // Without a fixed port the marker variable is the only one set, and the only one stripped.
  EXPECT_THAT(p.FixedEnv(), ElementsAre(Pair("HVMACHINE_REMOTE", "1")));
  EXPECT_THAT(p.StripEnv(), ElementsAre("HVMACHINE_REMOTE"));
  p.adbServerPort = 5038;
  // ElementsAre also checks the order, so the port variable has to come before the marker.
  EXPECT_THAT(p.FixedEnv(), ElementsAre(Pair("ANDROID_ADB_SERVER_PORT", "5038"), Pair("HVMACHINE_REMOTE", "1")));
  // Each name that FixedEnv sets is in this list as well, along with two more adb variables that
  // could name another server.
  EXPECT_THAT(p.StripEnv(), ElementsAre("HVMACHINE_REMOTE", "ANDROID_ADB_SERVER_PORT", "ANDROID_ADB_SERVER_ADDRESS",
                                        "ADB_SERVER_SOCKET"));
}

TEST(IsAdb, Names) {
  // Case, folder, either kind of separator, a final .exe and a trailing slash make no difference.
  for (std::string_view yes : {"adb", "ADB", "/usr/bin/adb", "C:\\sdk\\platform-tools\\Adb.exe", "tools/adb/"}) {
    EXPECT_TRUE(IsAdb(yes)) << yes;
  }
  // The last path component must be adb itself: in "/adb/x" it is only a folder, and endings other
  // than .exe do not count.
  for (std::string_view no : {"", "adbx", "adb.sh", "/adb/x", "fastboot", "adb.exe.bak"}) {
    EXPECT_FALSE(IsAdb(no)) << no;
  }
}

}  // namespace
}  // namespace hv::machine::policy
