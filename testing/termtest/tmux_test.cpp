// The demo under tmux: keys go in as a person types them, and what the
// terminal shows is compared with golden snapshots (spinner frames masked).
// Run the program itself (ctest hands a test none of the caller's HV_
// variables) with HV_UPDATE_GOLDEN=1 to write the snapshots afresh.
#include "testing/termtest/tmux.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "testing/termtest/wait_for.h"

namespace hv::termtest {
namespace {

std::string GoldenPath(const std::string& name) { return std::string(TERMTEST_GOLDEN_DIR) + "/" + name + ".txt"; }

// Waits for `anchor`, then for the whole screen to match the golden file:
// a redraw may reach tmux in pieces, so the line that shows first does not
// mean the rest of the screen is there yet.
void ExpectGolden(Tmux& t, const std::string& name, std::string_view anchor) {
  auto shown = t.WaitFor(anchor);
  ASSERT_TRUE(shown) << name << ": " << shown.error().Message();
  if (const char* u = std::getenv("HV_UPDATE_GOLDEN"); u != nullptr && std::string(u) == "1") {
    std::ofstream(GoldenPath(name)) << MaskSpinner(*shown);
    return;
  }
  std::ifstream in(GoldenPath(name));
  ASSERT_TRUE(in) << "no golden file " << GoldenPath(name);
  std::stringstream want;
  want << in.rdbuf();
  auto same = t.WaitUntil([&](const std::string& screen) { return MaskSpinner(screen) == want.str(); },
                          "the screen of " + name + ".txt", std::chrono::seconds(15));
  if (same) return;
  auto last = t.Capture();
  ASSERT_TRUE(last) << last.error().Message();
  EXPECT_EQ(MaskSpinner(*last), want.str()) << name;
}

TEST(Tmux, ChatScreenSnapshots) {
  // The shell reports how the demo ended and stays, so the report is read.
  auto started = Tmux::Start({"sh", "-c", "\"$0\"; echo exit status $?; exec sleep 600", TERMTEST_DEMO});
  ASSERT_TRUE(started) << started.error().Message();
  Tmux& t = *started;

  ASSERT_NO_FATAL_FAILURE(ExpectGolden(t, "start", "> Message the persona, or /help"));

  ASSERT_TRUE(t.Type("hello 日本 world"));
  WAIT_FOR(t, "> hello 日本 world");
  ASSERT_TRUE(t.SendKeys({"Enter"}));
  ASSERT_NO_FATAL_FAILURE(ExpectGolden(t, "reply", "you said: hello"));

  // Busy: the spinner, the busy text and the hint; Ctrl+C interrupts.
  ASSERT_TRUE(t.Type("wait for it"));
  ASSERT_TRUE(t.SendKeys({"Enter"}));
  ASSERT_NO_FATAL_FAILURE(ExpectGolden(t, "busy", "(Ctrl+C interrupts)"));
  ASSERT_TRUE(t.SendKeys({"C-c"}));
  WAIT_FOR(t, "Interrupted.");

  // Alt+Enter breaks the input's line; Enter sends both lines.
  ASSERT_TRUE(t.Type("line one"));
  ASSERT_TRUE(t.SendKeys({"M-Enter"}));
  ASSERT_TRUE(t.Type("line two"));
  ASSERT_NO_FATAL_FAILURE(ExpectGolden(t, "multiline", "> line two"));
  ASSERT_TRUE(t.SendKeys({"Enter"}));
  WAIT_FOR(t, "you said: line one");

  // Ctrl+D quits and the program ends well.
  ASSERT_TRUE(t.SendKeys({"C-d"}));
  WAIT_FOR(t, "exit status 0");
}

}  // namespace
}  // namespace hv::termtest
