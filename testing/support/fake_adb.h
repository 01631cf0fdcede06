// For tests: a scenario folder for the adb stand-in of testing/fakes/bin:
// the script linked in as "adb", the answer files written beside it, and
// the calls it logged. Header only; never used by a program.
#pragma once

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "testing/support/temp_dir.h"

namespace hv::testsupport {

class FakeAdb {
 public:
  // `fakesBin` is the folder of the stand-ins.
  explicit FakeAdb(const std::string& fakesBin) : dir_("fake-adb") {
    // A failure shows as a missing adb in the test that uses it.
    (void)::symlink((fakesBin + "/adb").c_str(), dir_.Join("adb").c_str());
  }

  std::string Path() const { return dir_.Join("adb"); }
  const std::string& Dir() const { return dir_.Path(); }

  // Writes an answer file (see the script's comment for the names).
  void Answer(std::string_view name, std::string_view content) const {
    std::ofstream(dir_.Join(name), std::ios::binary) << content;
  }
  void Forget(std::string_view name) const { ::unlink(dir_.Join(name).c_str()); }

  // The calls logged so far, one JSON object each.
  std::vector<json::Value> Calls() const {
    std::vector<json::Value> out;
    std::ifstream in(dir_.Join("calls.log"));
    std::string line;
    while (std::getline(in, line)) {
      if (auto v = json::Parse(line)) out.push_back(*v);
    }
    return out;
  }
  // Each call's arguments joined by blanks.
  std::vector<std::string> Argvs() const {
    std::vector<std::string> out;
    for (const auto& c : Calls()) out.push_back(Words(c, "argv"));
    return out;
  }
  // The device shell's words of each shell call, joined by "|".
  std::vector<std::string> ShellWords() const {
    std::vector<std::string> out;
    for (const auto& c : Calls()) {
      if (c.Find("shell") != nullptr) out.push_back(Words(c, "shell", "|"));
    }
    return out;
  }
  void ClearCalls() const { ::unlink(dir_.Join("calls.log").c_str()); }

 private:
  static std::string Words(const json::Value& call, std::string_view key, std::string_view sep = " ") {
    std::string s;
    const json::Value* list = call.Find(key);
    if (list == nullptr) return s;
    bool first = true;
    for (const auto& w : list->Items()) {
      if (!first) s += sep;
      first = false;
      s += w.Text();
    }
    return s;
  }

  TempDir dir_;
};

}  // namespace hv::testsupport
