// The demo under tmux: keys go in as a person types them, and what the
// terminal shows is compared with golden snapshots (spinner frames masked).
// Set HV_UPDATE_GOLDEN=1 to write the snapshots afresh.
#include "testing/termtest/tmux.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace hv::termtest {
namespace {

std::string GoldenPath(const std::string& name) { return std::string(TERMTEST_GOLDEN_DIR) + "/" + name + ".txt"; }

void ExpectGolden(const std::string& name, const std::string& screen) {
  std::string got = MaskSpinner(screen);
  if (const char* u = std::getenv("HV_UPDATE_GOLDEN"); u != nullptr && std::string(u) == "1") {
    std::ofstream(GoldenPath(name)) << got;
    return;
  }
  std::ifstream in(GoldenPath(name));
  ASSERT_TRUE(in) << "no golden file " << GoldenPath(name);
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(got, want.str()) << name;
}

#define WAIT_FOR(t, text)                                  \
  ({                                                       \
    auto shown = (t).WaitFor(text);                        \
    ASSERT_TRUE(shown) << shown.error().Message();         \
    *shown;                                                \
  })

TEST(Tmux, ChatScreenSnapshots) {
  // The shell reports how the demo ended and stays, so the report is read.
  auto started = Tmux::Start({"sh", "-c", "\"$0\"; echo exit status $?; exec sleep 600", TERMTEST_DEMO});
  ASSERT_TRUE(started) << started.error().Message();
  Tmux& t = *started;

  ExpectGolden("start", WAIT_FOR(t, "> Message the persona, or /help"));

  ASSERT_TRUE(t.Type("hello 日本 world"));
  WAIT_FOR(t, "> hello 日本 world");
  ASSERT_TRUE(t.SendKeys({"Enter"}));
  ExpectGolden("reply", WAIT_FOR(t, "you said: hello"));

  // Busy: the spinner, the busy text and the hint; Ctrl+C interrupts.
  ASSERT_TRUE(t.Type("wait for it"));
  ASSERT_TRUE(t.SendKeys({"Enter"}));
  ExpectGolden("busy", WAIT_FOR(t, "(Ctrl+C interrupts)"));
  ASSERT_TRUE(t.SendKeys({"C-c"}));
  WAIT_FOR(t, "Interrupted.");

  // Alt+Enter breaks the input's line; Enter sends both lines.
  ASSERT_TRUE(t.Type("line one"));
  ASSERT_TRUE(t.SendKeys({"M-Enter"}));
  ASSERT_TRUE(t.Type("line two"));
  ExpectGolden("multiline", WAIT_FOR(t, "> line two"));
  ASSERT_TRUE(t.SendKeys({"Enter"}));
  WAIT_FOR(t, "you said: line one");

  // Ctrl+D quits and the program ends well.
  ASSERT_TRUE(t.SendKeys({"C-d"}));
  WAIT_FOR(t, "exit status 0");
}

}  // namespace
}  // namespace hv::termtest
