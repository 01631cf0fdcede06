#include "apps/desktop/agent/internal/startup/startup.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/record.h"

namespace hv::agentd::startup {
namespace {

const std::string kRun(kRunKey);
const std::string kExe = "C:\\Program Files\\Havelo\\Havelo.exe";
const std::string kCommand = "\"" + kExe + "\" --hidden";

RunEntry At(std::string hive, uint32_t view, std::string name, std::string command, std::string attributes = "") {
  return RunEntry{.hive = std::move(hive),
                  .key = kRun,
                  .view = view,
                  .name = std::move(name),
                  .command = std::move(command),
                  .attributes = std::move(attributes)};
}

// A registry in memory. Entries of the machine-wide hive need an
// administrator to remove; `fail` names an operation ("list1", "list2",
// "list3", "set", "delete", "delete2") that fails instead; `storeInstead`
// is the command Set really stores, when not empty; `rewriteLater`, when
// not empty, is the command another program gives every "Havelo" entry
// just before the third list.
class FakeRegistry final : public RunRegistry {
 public:
  std::vector<RunEntry> entries;
  std::map<std::string, std::string> fail;
  std::string storeInstead;
  std::string rewriteLater;
  std::vector<std::string> calls;

  Status Delete(const RunEntry& e) override {
    calls.push_back("delete " + e.hive + " " + e.name);
    deletes_++;
    if (auto f = Failure("delete")) return *f;
    if (auto f = Failure("delete" + std::to_string(deletes_))) return *f;
    if (e.hive == "HKLM") return ErrAdministratorCleanupPending;
    std::erase_if(entries, [&](const RunEntry& x) { return SameLocation(x, e); });
    return Ok();
  }
  Result<std::vector<RunEntry>> List() override {
    calls.push_back("list");
    lists_++;
    if (auto f = Failure("list" + std::to_string(lists_))) return *f;
    if (lists_ == 3 && !rewriteLater.empty()) {
      for (auto& x : entries) {
        if (x.name == "Havelo") x.command = rewriteLater;
      }
    }
    return entries;
  }
  Status Set(const RunEntry& e) override {
    calls.push_back("set " + e.hive + " " + e.name + " " + e.command + " [" + e.attributes + "]");
    if (auto f = Failure("set")) return *f;
    RunEntry stored = e;
    if (!storeInstead.empty()) stored.command = storeInstead;
    for (auto& x : entries) {
      if (SameLocation(x, e)) {
        x = stored;
        return Ok();
      }
    }
    entries.push_back(stored);
    return Ok();
  }

 private:
  std::optional<Error> Failure(const std::string& op) {
    auto it = fail.find(op);
    if (it == fail.end()) return std::nullopt;
    return Error(it->second);
  }
  int lists_ = 0;
  int deletes_ = 0;
};

TEST(Startup, Owned) {
  struct Case {
    std::string name, command;
    bool owned;
  } cases[] = {
      {"HAVELO", "C:\\elsewhere\\tool.exe", true},
      {"Quillbrook", "", true},
      {"com.havelo.Quillbrook", "", true},
      {"Electron.App.Havelo", "", true},
      {"electron.app.quillbrook", "", true},
      {"havelo-old", "", false},
      // The executable decides, under any name.
      {"Updater", "\"C:\\Program Files\\Havelo\\HAVELO.EXE\" --hidden", true},
      {"Updater", "  \"D:\\q\\quillbrook.exe\"\t-x  ", true},
      {"Updater", "\"C:\\Program Files\\Havelo\\havelo.exe\"", true},
      {"Updater", "C:/Apps/Havelo/havelo.Exe --hidden", true},
      {"Updater", "C:\\Apps\\havelo.exe", true},
      {"Updater", "C:\\a.exe\\havelo.exe", true},        // ".exe" inside a folder name ends no word
      {"Updater", "C:\\x\\havelo.exe.bak", false},        // nor does one before a dot
      {"Updater", "C:\\Other\\tool.exe C:\\havelo.exe", false},  // only an argument
      {"Updater", "\"C:\\Other\\tool.exe\" \"C:\\havelo.exe\"", false},
      {"Updater", "\"C:\\x\\havelo.exe\"x", false},       // the closing quote runs into a letter
      {"Updater", "\"C:\\x\\havelo.exe --hidden", false},  // the quote never closes
      {"Updater", "C:\\x\\havelo", false},
      {"Updater", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Owned(RunEntry{.name = c.name, .command = c.command}), c.owned) << c.name << " " << c.command;
  }
}

TEST(Startup, SameLocation) {
  const RunEntry a = At("HKCU", 64, "Havelo", "x");
  RunEntry b = At("hkcu", 64, "HAVELO", "other command");
  b.key = "software\\microsoft\\windows\\currentversion\\run";
  EXPECT_TRUE(SameLocation(a, b));
  b.view = 32;
  EXPECT_FALSE(SameLocation(a, b));
  EXPECT_FALSE(SameLocation(a, At("HKLM", 64, "Havelo", "x")));
  EXPECT_FALSE(SameLocation(a, At("HKCU", 64, "Havelo2", "x")));
}

TEST(Startup, ForSystemRefusesHere) {
  EXPECT_EQ(ForSystem().error().Message(), "startup: Windows only");
}

TEST(Startup, ResultJSON) {
  EXPECT_EQ(json::Encode(ConvergeResult{.pendingElevation = true, .removed = 2}),
            "{\"pendingElevation\":true,\"removed\":2}");
}

// A path whose command ("<path>" --hidden) is exactly `units` long.
std::string PathOfUnits(size_t units, std::string_view tail = "") {
  const size_t tailUnits = tail.empty() ? 0 : 2;  // one astral character
  return "C:\\" + std::string(units - 11 - 3 - tailUnits, 'a') + std::string(tail);
}

TEST(Startup, ConvergeRefusesBeforeTouchingTheRegistry) {
  struct Case {
    std::string exe, mode, message;
  } cases[] = {
      {kExe, "On", "startup: invalid mode"},
      {kExe, "", "startup: invalid mode"},
      {"Havelo.exe", "on", "startup: absolute executable path required"},
      {"\\Apps\\Havelo.exe", "on", "startup: absolute executable path required"},
      {"C:\\", "on", "startup: absolute executable path required"},
      {"C:Havelo.exe", "on", "startup: absolute executable path required"},
      {"C:\\Ha\"velo.exe", "on", "startup: absolute executable path required"},
      {"C:\\Havelo.exe\r\n--x", "off", "startup: absolute executable path required"},
      {std::string("C:\\Have\0lo.exe", 14), "off", "startup: absolute executable path required"},
      {PathOfUnits(261), "on", "startup: command exceeds Windows Run limit"},
      // 260 code points, but 261 UTF-16 units.
      {PathOfUnits(261, "\xF0\x9F\x98\x80"), "on", "startup: command exceeds Windows Run limit"},
  };
  for (const auto& c : cases) {
    FakeRegistry reg;
    reg.entries = {At("HKCU", 64, "Quillbrook", "x")};
    auto [result, st] = Converge(reg, c.exe, c.mode);
    ASSERT_FALSE(st.has_value()) << c.exe;
    EXPECT_EQ(st.error().Message(), c.message) << c.exe;
    EXPECT_EQ(result, ConvergeResult{});
    EXPECT_TRUE(reg.calls.empty()) << c.exe;
  }
  // The accepted edges: a UNC path, "C:/", and exactly 260 units.
  for (const std::string& exe : {std::string("\\\\server\\share\\Havelo.exe"), std::string("C:/Havelo.exe"),
                                 PathOfUnits(260), PathOfUnits(260, "\xF0\x9F\x98\x80")}) {
    FakeRegistry reg;
    auto [result, st] = Converge(reg, exe, "on");
    EXPECT_TRUE(st.has_value()) << exe << ": " << st.error().Message();
    ASSERT_EQ(reg.entries.size(), 1u);
    EXPECT_EQ(reg.entries[0].command, "\"" + exe + "\" --hidden");
  }
}

TEST(Startup, Converge) {
  const RunEntry canonical = At("HKCU", 64, "Havelo", kCommand);
  const RunEntry other = At("HKCU", 64, "OneDrive", "\"C:\\OneDrive.exe\" /background");
  struct Case {
    std::string what;
    std::vector<RunEntry> before;
    std::string mode;
    std::map<std::string, std::string> fail;
    std::string storeInstead;
    ConvergeResult result;
    std::string error;  // empty for success
    std::vector<RunEntry> after;
    std::vector<std::string> calls;
    std::string rewriteLater = "";
  } cases[] = {
      {"on moves an older entry to the canonical one",
       {At("HKCU", 64, "Quillbrook", "\"C:\\Old\\Quillbrook.exe\"", "old"), other},
       "on",
       {},
       "",
       {.pendingElevation = false, .removed = 1},
       "",
       {other, At("HKCU", 64, "Havelo", kCommand, "old")},
       {"list", "set HKCU Havelo " + kCommand + " [old]", "list", "delete HKCU Quillbrook", "list"}},
      {"on keeps the canonical entry and takes its attributes over earlier ones",
       {At("HKCU", 32, "Havelo", "C:\\x\\havelo.exe", "wow"), At("HKCU", 64, "havelo", "stale", "native"),
        At("HKCU", 64, "Later", "C:\\havelo.exe", "later")},
       "on",
       {},
       "",
       {.pendingElevation = false, .removed = 2},
       "",
       {At("HKCU", 64, "Havelo", kCommand, "native")},
       {"list", "set HKCU Havelo " + kCommand + " [native]", "list", "delete HKCU Havelo", "delete HKCU Later",
        "list"}},
      {"on with nothing there writes the entry",
       {},
       "on",
       {},
       "",
       {},
       "",
       {canonical},
       {"list", "set HKCU Havelo " + kCommand + " []", "list", "list"}},
      {"off leaves an administrator's entry pending",
       {At("HKLM", 64, "Havelo", kCommand), canonical, other},
       "off",
       {},
       "",
       {.pendingElevation = true, .removed = 1},
       "",
       {At("HKLM", 64, "Havelo", kCommand), other},
       {"list", "delete HKLM Havelo", "delete HKCU Havelo", "list"}},
      {"on with an administrator's entry left is pending",
       {At("HKLM", 32, "Quillbrook", "C:\\q\\quillbrook.exe")},
       "on",
       {},
       "",
       {.pendingElevation = true, .removed = 0},
       "",
       {At("HKLM", 32, "Quillbrook", "C:\\q\\quillbrook.exe"), canonical},
       {"list", "set HKCU Havelo " + kCommand + " []", "list", "delete HKLM Quillbrook", "list"}},
      {"preserve with nothing of ours writes nothing",
       {other},
       "preserve",
       {},
       "",
       {},
       "",
       {other},
       {"list", "list"}},
      {"preserve keeps an entry found elsewhere, at the canonical place",
       {other, At("HKCU", 32, "electron.app.Havelo", "\"D:\\Havelo\\Havelo.exe\"", "a")},
       "preserve",
       {},
       "",
       {.pendingElevation = false, .removed = 1},
       "",
       {other, At("HKCU", 64, "Havelo", kCommand, "a")},
       {"list", "set HKCU Havelo " + kCommand + " [a]", "list", "delete HKCU electron.app.Havelo", "list"}},
      {"a command that does not read back fails and removes nothing",
       {At("HKCU", 64, "Quillbrook", "C:\\q\\quillbrook.exe")},
       "on",
       {},
       "\"C:\\Elsewhere\\Havelo.exe\" --hidden",
       {},
       "startup: replacement command was not written",
       {At("HKCU", 64, "Quillbrook", "C:\\q\\quillbrook.exe"),
        At("HKCU", 64, "Havelo", "\"C:\\Elsewhere\\Havelo.exe\" --hidden")},
       {"list", "set HKCU Havelo " + kCommand + " []", "list"}},
      {"a failing first list",
       {canonical},
       "off",
       {{"list1", "registry: access denied"}},
       "",
       {},
       "registry: access denied",
       {canonical},
       {"list"}},
      {"a failing Set",
       {},
       "on",
       {{"set", "registry: write refused"}},
       "",
       {},
       "registry: write refused",
       {},
       {"list", "set HKCU Havelo " + kCommand + " []"}},
      {"a failing read-back",
       {},
       "on",
       {{"list2", "registry: gone"}},
       "",
       {},
       "registry: gone",
       {canonical},
       {"list", "set HKCU Havelo " + kCommand + " []", "list"}},
      {"a failing Delete ends the call with what was done",
       {At("HKCU", 64, "Quillbrook", "x"), At("HKLM", 64, "Havelo", "x"), At("HKCU", 32, "Havelo", "y")},
       "off",
       {{"delete", "registry: locked"}},
       "",
       {},
       "registry: locked",
       {At("HKCU", 64, "Quillbrook", "x"), At("HKLM", 64, "Havelo", "x"), At("HKCU", 32, "Havelo", "y")},
       {"list", "delete HKCU Quillbrook"}},
      {"a failing last list keeps the result so far",
       {At("HKCU", 64, "Quillbrook", "x"), At("HKLM", 64, "Havelo", "x")},
       "off",
       {{"list2", "registry: gone"}},
       "",
       {.pendingElevation = true, .removed = 1},
       "registry: gone",
       {At("HKLM", 64, "Havelo", "x")},
       {"list", "delete HKCU Quillbrook", "delete HKLM Havelo", "list"}},
      {"a Delete failing after another keeps the count",
       {At("HKCU", 64, "Quillbrook", "x"), At("HKCU", 32, "Havelo", "y")},
       "off",
       {{"delete2", "registry: locked"}},
       "",
       {.pendingElevation = false, .removed = 1},
       "registry: locked",
       {At("HKCU", 32, "Havelo", "y")},
       {"list", "delete HKCU Quillbrook", "delete HKCU Havelo"}},
      {"attributes come only from the canonical place spelt exactly",
       {At("HKCU", 64, "Quillbrook", "C:\\q\\quillbrook.exe", "first"), At("hkcu", 64, "Havelo", "old", "folded")},
       "on",
       {},
       "",
       {.pendingElevation = false, .removed = 1},
       "",
       {At("HKCU", 64, "Havelo", kCommand, "first")},
       {"list", "set HKCU Havelo " + kCommand + " [first]", "list", "delete HKCU Quillbrook", "list"}},
      {"on with its entry changed after the read-back is pending",
       {},
       "on",
       {},
       "",
       {.pendingElevation = true, .removed = 0},
       "",
       {At("HKCU", 64, "Havelo", "\"C:\\Other\\Havelo.exe\"")},
       {"list", "set HKCU Havelo " + kCommand + " []", "list", "list"},
       "\"C:\\Other\\Havelo.exe\""},
      {"on with its entry listed twice at its place is pending",
       {canonical, At("HKCU", 64, "HAVELO", kCommand)},
       "on",
       {},
       "",
       {.pendingElevation = true, .removed = 0},
       "",
       {canonical, At("HKCU", 64, "HAVELO", kCommand)},
       {"list", "set HKCU Havelo " + kCommand + " []", "list", "list"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeRegistry reg;
    reg.entries = c.before;
    reg.fail = c.fail;
    reg.storeInstead = c.storeInstead;
    reg.rewriteLater = c.rewriteLater;
    auto [result, st] = Converge(reg, kExe, c.mode);
    EXPECT_EQ(st.has_value() ? "" : st.error().Message(), c.error);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(reg.calls, c.calls);
    ASSERT_EQ(reg.entries.size(), c.after.size());
    for (size_t i = 0; i < c.after.size(); i++) {
      EXPECT_EQ(reg.entries[i].hive + " " + std::to_string(reg.entries[i].view) + " " + reg.entries[i].name + " " +
                    reg.entries[i].command + " [" + reg.entries[i].attributes + "]",
                c.after[i].hive + " " + std::to_string(c.after[i].view) + " " + c.after[i].name + " " +
                    c.after[i].command + " [" + c.after[i].attributes + "]");
    }
  }
}

}  // namespace
}  // namespace hv::agentd::startup
