// The Android command guard: an adb command line is classified by a fixed
// grammar (global options, a few adb commands, and for shell/exec-out a
// re-parse of the device-side command line against a table of device
// programs). Whatever cannot be classified is refused.
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <string>

#include "base/fs/path.h"
#include "base/text/text.h"
#include "tools/havelo-machine/internal/policy/internal.h"
#include "tools/havelo-machine/internal/policy/policy.h"

namespace hv::machine::policy {

namespace {

// The limit counts bytes and is inclusive: a line of 65536 bytes is still split, one of 65537 is
// refused.
constexpr size_t kMaxDeviceCommandLine = 65536;
// Depth starts at 0 in ClassifyShell and grows by one for each sh -c, env, cmd, toybox or busybox
// layer. Fifteen busybox words before getprop reach depth 15 and pass; a sixteenth reaches 16 and
// is refused.
constexpr int kMaxNesting = 16;
// These are refused even inside quotes, because androidWords tests the whole line before it splits
// it. "=" is not in the set, so androidProgram has to test the program word for it.
constexpr std::string_view kShellMetacharacters = ";&|<>^%$`\\*?(){}[]~#!";

// The pattern is written without anchors and is matched against the arguments joined by single
// spaces. An empty pattern means that the program takes no arguments.
struct DeviceProgram {
  std::string_view name;
  std::string pattern;
};

// The table is built on the first call and never changes afterwards, so the views DevicePattern
// hands out stay valid.
const std::vector<DeviceProgram>& DeviceTable() {
  static const std::vector<DeviceProgram> table = [] {
    const std::string app = Concat({kAppPackage, kAppComponent});
    // This has no extension on purpose; each row adds its own. The rm row takes any exchange
    // extension, uiautomator only .xml and screencap only .png.
    const std::string exchangeFile = Concat({kDeviceExchange, kExchangeStem});
    return std::vector<DeviceProgram>{
        {"dpm", "list-owners"},
        {"pm", "list packages(?: -3)?"},
        {"am", Concat({"(?:start -n ", app, "|force-stop ", kAppPackage, "|broadcast -n ", app, kBroadcastAction,
                    kBroadcastExtra, "*)"})},
        {"settings", Concat({"(?:", kSettingsGet, "|put system font_scale ", kFontScale, ")"})},
        {"rm", Concat({exchangeFile, R"(\.)", kExchangeExtensions})},
        {"dumpsys",
         R"((?:package [A-Za-z][A-Za-z0-9_]*(?:\.[A-Za-z][A-Za-z0-9_]*)+|device_policy|activity (?:activities|top)|power|connectivity|window windows|battery|display))"},
        {"getprop", "(?:[A-Za-z0-9._-]{1,128})?"},
        {"getconf", "PAGE_SIZE"},
        {"wm", "(?:size|density)"},
        {"logcat", Concat({"(?:-c|(?:(?:-d|-v time|-t [0-9]{1,5})(?: |$))*(?:-s ", kLogTag, "(?: ", kLogTag, ")*)?)"})},
        {"input",
         "(?:tap [0-9]{1,5} [0-9]{1,5}|swipe [0-9]{1,5} [0-9]{1,5} [0-9]{1,5} [0-9]{1,5}(?: [0-9]{1,5})?|keyevent "
         "(?:3|4|19|20|21|22|23|61|66|67|111|112|KEYCODE_(?:HOME|BACK|DPAD_UP|DPAD_DOWN|DPAD_LEFT|DPAD_RIGHT|DPAD_"
         "CENTER|TAB|ENTER|DEL|ESCAPE|FORWARD_DEL))|text [A-Za-z0-9._@-]{1,100})"},
        {"uiautomator", Concat({"dump ", exchangeFile, R"(\.xml)"})},
        {"screencap", Concat({"-p(?: ", exchangeFile, R"(\.png)?)"})},
        {"reboot", ""},
    };
  }();
  return table;
}

// The group keeps alternatives inside both anchors. In "^a|b$" the "^" would bind only to a and
// the "$" only to b, while "^(?:a|b)$" accepts just "a" or "b".
std::string Anchored(std::string_view pattern) { return Concat({"^(?:", pattern, ")$"}); }

// The fixed patterns androidMatch is called with, each compiled once.
const re2::RE2* FixedMatcher(std::string_view pattern) {
  using Matchers = std::map<std::string, std::unique_ptr<re2::RE2>, std::less<>>;
  // The key is the pattern as the table holds it, without anchors, so what DevicePattern returns
  // can be looked up directly.
  static const Matchers compiled = [] {
    Matchers m;
    auto add = [&m](const std::string& p) {
      // A pattern that does not compile is left out; androidMatch then tries it again itself and
      // refuses when that fails too.
      if (auto re = CompilePattern(Anchored(p))) m[p] = std::move(*re);
    };
    for (const DeviceProgram& row : DeviceTable()) add(row.pattern);
    // This must stay the same text as the pattern CheckAndroidCommand passes for "devices", or the
    // lookup misses and it is compiled on each call.
    add("(?:-l)?");
    return m;
  }();
  auto it = compiled.find(pattern);
  return it == compiled.end() ? nullptr : it->second.get();
}

// An exchange file on the device, matched whole.
bool DeviceExchangeFile(std::string_view arg) {
  // This uses the same pieces as the rm row, so the device side of a transfer and rm accept the
  // same names.
  static const std::unique_ptr<re2::RE2> re =
      CompilePattern(Anchored(Concat({kDeviceExchange, kExchangeStem, R"(\.)", kExchangeExtensions}))).value();
  return MatchesIn(*re, arg);
}

// Word boundaries are lost here: {"a b"} and {"a", "b"} give the same text. androidMatch therefore
// rejects words with blanks first, while ClassifyShell wants exactly this flattening.
std::string Join(std::span<const std::string> words) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ' ';
    out += words[i];
  }
  return out;
}

// "^[A-Za-z_][A-Za-z0-9_]*=[A-Za-z0-9._:/-]*$"; the name goes to *name.
bool EnvAssignment(std::string_view w, std::string_view* name) {
  // The underscore counts as a letter, which is why the extra characters allowed in a value do not
  // list it.
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  const size_t eq = w.find('=');
  // An empty word has no "=", so the first test returns before w[0] is read.
  if (eq == std::string_view::npos || eq == 0 || !letter(w[0])) return false;
  for (char c : w.substr(1, eq - 1)) {
    if (!letter(c) && !digit(c)) return false;
  }
  for (char c : w.substr(eq + 1)) {
    if (!letter(c) && !digit(c) && std::string_view(".:/-").find(c) == std::string_view::npos) return false;
  }
  *name = w.substr(0, eq);
  return true;
}

// Skips the options and assignments of env and hands the rest to androidProgram one level deeper.
// With nothing left, as in a bare "env", androidProgram refuses the empty list.
Status ClassifyEnv(std::span<const std::string> args, int depth) {
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& w = args[i];
    std::string_view name;
    // After "--" the next word is the program, even if it looks like an assignment: "env -- LANG=C
    // getprop" arrives with LANG=C in the program's place and is refused there.
    if (w == "--") {
      ++i;
      break;
    }
    if (EnvAssignment(w, &name)) {
      // Only locale variables may be set; others, such as PATH or LD_PRELOAD, could change what
      // the named program loads or runs.
      if (name != "LANG" && name != "LC_ALL" && name != "LC_CTYPE") return ErrAndroidDenied;
      continue;
    }
    if (w == "-i" || w == "--ignore-environment") continue;
    // An option like -u takes a value, and skipping only the option would make that value look
    // like the program.
    if (HasPrefix(w, "-")) return ErrAndroidDenied;
    break;
  }
  return androidProgram(args.subspan(i), depth + 1);
}

// Rewrites a service call into the matching program so that one table row governs both spellings:
// "cmd package list packages -3" becomes "pm list packages -3".
Status ClassifyCmd(std::span<const std::string> args, int depth) {
  size_t i = 0;
  if (!args.empty() && (args[0] == "-w" || args[0] == "--wait-for-service")) i = 1;
  if (i >= args.size()) return ErrAndroidDenied;
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kServices{{
      {"device_policy", "dpm"}, {"package", "pm"}, {"activity", "am"}, {"settings", "settings"}}};
  auto it = std::find_if(kServices.begin(), kServices.end(), [&](const auto& s) { return s.first == args[i]; });
  if (it == kServices.end()) return ErrAndroidDenied;
  std::vector<std::string> words{std::string(it->second)};
  words.insert(words.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
  return androidProgram(words, depth + 1);
}

// Receives the name without its folder. A shell not listed here goes on to the table lookup, finds
// no row and is refused.
bool IsShell(std::string_view name) {
  static constexpr std::array<std::string_view, 6> kShells{"sh", "ash", "bash", "dash", "mksh", "zsh"};
  return std::find(kShells.begin(), kShells.end(), name) != kShells.end();
}

bool OneOf(std::string_view w, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), w) != set.end();
}

// The words after "adb shell" / "adb exec-out": its own options, then the
// device-side command line, re-split as the device's shell would.
Status ClassifyShell(std::span<const std::string> args) {
  size_t i = 0;
  while (i < args.size() && HasPrefix(args[i], "-")) {
    const std::string& w = args[i];
    if (w == "--") {
      ++i;
      break;
    }
    if (OneOf(w, {"-T", "-t", "-tt", "-n", "-x"})) {
      ++i;
    } else if (w == "-e") {
      if (i + 1 >= args.size()) return ErrAndroidDenied;
      i += 2;
    } else {
      return ErrAndroidDenied;
    }
  }
  // Joining first drops the boundaries of the caller's arguments, so "input text hello" passed as
  // one argument or as three yields the same words. No words at all give an empty line, which
  // androidWords refuses.
  auto words = HV_TRY(androidWords(Join(args.subspan(i))));
  return androidProgram(words, 0);
}

}  // namespace

// An unknown program gives nullopt, a program without arguments gives an empty pattern; callers
// must keep the two apart.
std::optional<std::string_view> DevicePattern(std::string_view program) {
  for (const DeviceProgram& row : DeviceTable()) {
    if (row.name == program) return std::string_view(row.pattern);
  }
  return std::nullopt;
}

Result<std::vector<std::string>> androidWords(std::string_view text) {
  if (text.size() > kMaxDeviceCommandLine) return ErrAndroidDenied;
  // Tab and the bytes from space to "~" may pass. Newlines, other control bytes and non-ASCII
  // bytes are refused, whether char is signed or not.
  for (char c : text) {
    const bool printable = c == '\t' || (c >= ' ' && c <= '~');
    if (!printable || kShellMetacharacters.find(c) != std::string_view::npos) return ErrAndroidDenied;
  }
  std::vector<std::string> words;
  std::string word;
  // Kept apart from word.empty() because '' is a word of its own with no characters.
  bool inWord = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ' ' || c == '\t') {
      if (inWord) words.push_back(std::move(word));
      word.clear();
      inWord = false;
    } else if (c == '\'' || c == '"') {
      // A quote ends at the next one of the same kind. No escapes need handling, since a backslash
      // was already refused.
      const size_t close = text.find(c, i + 1);
      if (close == std::string_view::npos) return ErrAndroidDenied;
      word.append(text.substr(i + 1, close - i - 1));
      inWord = true;
      // The loop's own step then moves past the closing quote, so text right after it joins the
      // same word: 'b c'd becomes "b cd".
      i = close;
    } else {
      word.push_back(c);
      inWord = true;
    }
  }
  if (inWord) words.push_back(std::move(word));
  if (words.empty()) return ErrAndroidDenied;
  return words;
}

Status androidMatch(std::span<const std::string> words, std::string_view pattern) {
  // Without this check one word "a b" would match a pattern meant for two words, and a single
  // empty word would match the empty pattern.
  for (const std::string& w : words) {
    if (w.empty() || w.find_first_of(" \t\r\n") != std::string::npos) return ErrAndroidDenied;
  }
  const re2::RE2* re = FixedMatcher(pattern);
  // Owns a matcher compiled just for this call, so that re stays valid until the match is done.
  std::unique_ptr<re2::RE2> own;
  if (re == nullptr) {
    auto compiled = CompilePattern(Anchored(pattern));
    if (!compiled) return ErrAndroidDenied;
    own = std::move(*compiled);
    re = own.get();
  }
  if (!MatchesIn(*re, Join(words))) return ErrAndroidDenied;
  return Ok();
}

Status androidProgram(std::span<const std::string> words, int depth) {
  if (words.empty() || depth >= kMaxNesting) return ErrAndroidDenied;
  // The device's shell reads "NAME=value" in the program's place as an
  // assignment, and env any word with "=", and both run the next word: a
  // program word with "=" would let a table row vouch for another program.
  if (words[0].find('=') != std::string::npos) return ErrAndroidDenied;
  // Taking the last path component lets /system/bin/pm use the pm row. It must follow the "="
  // test, or A=/system/bin/getprop would shrink to getprop.
  const std::string name = fs::Base(words[0]);
  auto args = words.subspan(1);
  if (IsShell(name)) {
    // The script must be a single word and the last one: "sh -c getprop extra" has four words and
    // is refused.
    if (words.size() != 3 || words[1] != "-c") return ErrAndroidDenied;
    auto script = HV_TRY(androidWords(words[2]));
    return androidProgram(script, depth + 1);
  }
  if (name == "env") return ClassifyEnv(args, depth);
  if (name == "cmd") return ClassifyCmd(args, depth);
  if (name == "toybox" || name == "busybox") {
    if (!args.empty() && args[0] == "--") args = args.subspan(1);
    return androidProgram(args, depth + 1);
  }
  // For "--user 0 get global adb_enabled" the first two words are dropped and "get global
  // adb_enabled" is matched against the settings row. A put with --user is refused.
  if (name == "settings" && args.size() >= 3 && args[0] == "--user") {
    if (args[1] != "0" || args[2] != "get") return ErrAndroidDenied;
    args = args.subspan(2);
  }
  auto pattern = DevicePattern(name);
  if (!pattern) return ErrAndroidDenied;
  return androidMatch(args, *pattern);
}

// One admitting root is enough; with no file roots the loop never runs and the transfer is
// refused.
Status Policy::androidTransfer(std::string_view command, std::span<const std::string> arguments) const {
  static const std::string kRootFile = Concat({kExchangeStem, R"(\.)", kExchangeExtensions});
  static constexpr std::string_view kApk = R"([A-Za-z0-9._-]{1,80}\.apk)";
  for (const std::string& root : fileRoots) {
    // Files lie directly in the root: exactly one separator, no folder below.
    const std::string r = QuoteMeta(root) + R"([\\/])";
    auto inRoot = [&r](std::string_view tail, std::string_view arg) {
      auto re = CompilePattern(Anchored(r + std::string(tail)));
      return re && MatchesIn(**re, arg);
    };
    bool admitted = false;
    if (command == "pull") {
      admitted = arguments.size() == 2 && DeviceExchangeFile(arguments[0]) &&
                 inRoot(kRootFile, arguments[1]);
    } else if (command == "push") {
      admitted = arguments.size() == 2 && inRoot(kRootFile, arguments[0]) &&
                 DeviceExchangeFile(arguments[1]);
    } else if (command == "install") {
      if (!arguments.empty() && arguments[0] == "-r") {
        // With "-r -d x.apk" the file is at index 2 and three words are required; with "-r x.apk"
        // it is at 1 and two are required. The count is tested before the file word is read.
        const size_t apk = arguments.size() > 1 && arguments[1] == "-d" ? 2 : 1;
        admitted = arguments.size() == apk + 1 && inRoot(kApk, arguments[apk]);
      }
    }
    if (admitted) return Ok();
  }
  return ErrAndroidDenied;
}

// A policy without a tier is guarded only when it has both an allow list and a deny list.
bool Policy::AndroidGuard() const {
  if (fullControl_) return false;
  if (text::EqualFold(tier, kTierQaTablet) || text::EqualFold(tier, kTierDefault)) return true;
  return tier.empty() && !allowCommands.empty() && !denyCommands.empty();
}

Status Policy::CheckAndroidCommand(std::span<const std::string> argv) const {
  if (!AndroidGuard() || argv.empty()) return Ok();
  if (!IsAdb(argv[0])) {
    if (text::EqualFold(tier, kTierQaTablet)) return ErrAndroidDenied;
    return Ok();
  }
  size_t i = 1;
  for (; i < argv.size() && HasPrefix(argv[i], "-"); ++i) {
    const std::string& w = argv[i];
    if (w == "-d" || w == "-e") continue;
    // The value is the next word and is skipped unread, even when it looks like an option.
    if (OneOf(w, {"-s", "-t", "-H", "-L", "-P", "--one-device"})) {
      if (i + 1 >= argv.size()) return ErrAndroidDenied;
      ++i;
      continue;
    }
    // An option with its value attached, such as -sSERIAL or -P5038.
    if (w.size() >= 3 && std::string_view("stPHL").find(w[1]) != std::string_view::npos) continue;
    return ErrAndroidDenied;
  }
  if (i >= argv.size()) return ErrAndroidDenied;
  const std::string& command = argv[i];
  auto args = argv.subspan(i + 1);
  if (command == "pull" || command == "push" || command == "install") return androidTransfer(command, args);
  if (command == "shell" || command == "exec-out") return ClassifyShell(args);
  // The table has a logcat row, so the optional holds a value. "adb logcat" and "adb shell logcat"
  // share that row.
  if (command == "logcat") return androidMatch(args, *DevicePattern("logcat"));
  if (command == "reboot") return args.empty() ? Ok() : Status(ErrAndroidDenied);
  if (command == "devices") return androidMatch(args, "(?:-l)?");
  // The empty pattern allows no arguments; its compiled matcher is already there because the
  // reboot row uses the same pattern.
  if (OneOf(command, {"version", "get-state", "get-serialno"})) return androidMatch(args, "");
  return ErrAndroidDenied;
}

}  // namespace hv::machine::policy
