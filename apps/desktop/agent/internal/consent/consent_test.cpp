#include "apps/desktop/agent/internal/consent/consent.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto/crypto.h"
#include "base/fs/fs.h"
#include "base/proc/fake_runner.h"
#include "base/proc/proc.h"
#include "testing/support/temp_dir.h"

namespace hv::agentd::consent {
namespace {

using namespace std::chrono_literals;

const std::string kTail =
    "Risk: high. Check code: 0042 (Havelo > Settings > This computer shows the same code).\n"
    "Remote control of this computer is paused while this question is open.\n"
    "Only allow it if you expected it. Your operating system may ask for your password next.";

broker::Ask MakeAsk(std::string name = "Build bot") {
  broker::Ask a;
  a.requestId = "cmd-1";
  a.agentName = std::move(name);
  a.principalKind = "agent";
  a.summary = R"(restart the system service "ssh")";
  a.risk = "high";
  a.code = "0042";
  a.timeout = 120s;
  return a;
}

std::string Fingerprint(std::string_view text) {
  return crypto::HexEncode(crypto::Sha256(text).substr(0, 6));
}

// The first line of a body.
std::string Head(const std::string& body) { return body.substr(0, body.find('\n')); }

TEST(Body, WholeText) {
  broker::Ask a = MakeAsk();
  a.agentReason = "needs a restart";
  const std::string want =
      "Build bot (agent, as Havelo named it) asks to do this on this computer with administrator rights:\n\n"
      "    restart the system service \"ssh\"\n\n"
      "The agent's reason, in its own words: \"needs a restart\"\n\n" +
      kTail;
  EXPECT_EQ(Body(a), want);
  EXPECT_EQ(ASCIIBody(a), want);  // plain ASCII gets no marker

  a.agentReason.clear();
  EXPECT_EQ(
      Body(a),
      "Build bot (agent, as Havelo named it) asks to do this on this computer with administrator rights:\n\n"
      "    restart the system service \"ssh\"\n\n" +
          kTail);
}

TEST(Body, AgentChosenTexts) {
  const std::string e = "Ren\xC3\xA9";  // René
  struct Case {
    std::string name, agentName, kind, body, ascii;  // first lines
  } cases[] = {
      {"no name", "", "agent",
       "An agent (agent, as Havelo named it) asks to do this on this computer with administrator rights:",
       "An agent (agent, as Havelo named it) asks to do this on this computer with administrator rights:"},
      {"no kind", "Bot", "",
       "Bot (, as Havelo named it) asks to do this on this computer with administrator rights:",
       "Bot (, as Havelo named it) asks to do this on this computer with administrator rights:"},
      {"zero-width joiner and backslash",
       "a\xE2\x80\x8D"
       "b\\c",
       "agent",
       R"(a\u{200D}b\\c (agent, as Havelo named it) asks to do this on this computer with administrator rights:)",
       R"(a\u{200D}b\\c (agent, as Havelo named it) asks to do this on this computer with administrator rights:)"},
      {"accented letter", e, "agent",
       e + " (agent, as Havelo named it) asks to do this on this computer with administrator rights:",
       "Rene \\(shown in ASCII; fingerprint " + Fingerprint(e) +
           ")\\ (agent, as Havelo named it) asks to do this on this computer with administrator rights:"},
      {"a character with no ASCII letters", "\xC3\x97", "agent",
       "\xC3\x97 (agent, as Havelo named it) asks to do this on this computer with administrator rights:",
       R"(\u{00D7} \(shown in ASCII; fingerprint )" + Fingerprint("\xC3\x97") +
           ")\\ (agent, as Havelo named it) asks to do this on this computer with administrator rights:"},
      {"bytes that are not UTF-8", "a\xFF", "agent",
       R"(a\x{FF} (agent, as Havelo named it) asks to do this on this computer with administrator rights:)",
       R"(a\x{FF} (agent, as Havelo named it) asks to do this on this computer with administrator rights:)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    broker::Ask a = MakeAsk(c.agentName);
    a.principalKind = c.kind;
    EXPECT_EQ(Head(Body(a)), c.body);
    EXPECT_EQ(Head(ASCIIBody(a)), c.ascii);
  }
}

TEST(Body, LongSummaryIsCutThenWrapped) {
  // 560 letters at each end stand on lines of 40; the marker's words fit
  // between spaces.
  std::string lines;
  for (int i = 0; i < 14; ++i) lines += (i ? "\\\n" : "") + std::string(40, 'a');
  broker::Ask a = MakeAsk();
  a.summary = std::string(1201, 'a');
  const std::string body = Body(a);
  const std::string want = "\n\n    " + lines + " \\(81 more characters not shown here; fingerprint " +
                           Fingerprint(a.summary) + ")\\ " + lines + "\n\n";
  EXPECT_NE(body.find(want), std::string::npos) << body;
  EXPECT_EQ(ASCIIBody(a), body);
}

TEST(Fit, CutsLongTextsOnUnits) {
  const std::string exact(1200, 'a');
  EXPECT_EQ(Fit(exact), exact);

  std::string long1201 = std::string(600, 'h') + std::string(601, 't');
  EXPECT_EQ(Fit(long1201), std::string(560, 'h') + " \\(81 more characters not shown here; fingerprint " +
                               Fingerprint(long1201) + ")\\ " + std::string(560, 't'));

  // An escape that would cross either 560 mark stays out whole; a
  // character of several bytes counts once.
  std::string esc = std::string(555, 'h') + "\\u{200D}" + std::string(100, 'm') + "\\x{FF}" +
                    std::string(10, 'm') + "\xC3\xA9" + std::string(555, 't');
  EXPECT_EQ(Fit(esc), std::string(555, 'h') + " \\(" + std::to_string(8 + 100 + 6 + 10 - 4) +
                          " more characters not shown here; fingerprint " + Fingerprint(esc) + ")\\ " +
                          std::string(4, 'm') + "\xC3\xA9" + std::string(555, 't'));
}

TEST(WrapLong, BreaksRunsBetweenUnits) {
  struct Case {
    std::string name, in, out;
  } cases[] = {
      {"100 letters", std::string(100, 'a'),
       std::string(40, 'a') + "\\\n" + std::string(40, 'a') + "\\\n" + std::string(20, 'a')},
      {"spaces reset the column", std::string(30, 'a') + " " + std::string(30, 'b'),
       std::string(30, 'a') + " " + std::string(30, 'b')},
      {"line breaks reset the column", std::string(40, 'a') + "\n" + std::string(40, 'b'),
       std::string(40, 'a') + "\n" + std::string(40, 'b')},
      {"an escape crossing column 40 moves whole", std::string(36, 'a') + "\\u{200B}b",
       std::string(36, 'a') + "\\\n\\u{200B}b"},
      {"an escaped backslash is one unit", std::string(39, 'a') + "\\\\", std::string(39, 'a') + "\\\n\\\\"},
      {"a unit longer than 40 stands alone", "ab\\u{" + std::string(40, '1') + "}cd",
       "ab\\\n\\u{" + std::string(40, '1') + "}\\\ncd"},
      {"a lone backslash at the end", std::string(40, 'a') + "\\", std::string(40, 'a') + "\\\n\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wrapLong(c.in), c.out);
  }
}

TEST(AsciiFold, Table) {
  EXPECT_EQ(asciiFold("\xC3\x80\xC3\xA7\xC4\x9A\xC4\xB0\xC5\xBE"), "AcEIz");  // À ç Ě İ ž
  EXPECT_EQ(asciiFold("\xC3\x86\xC3\xA6\xC3\x90\xC3\xB0\xC3\x98\xC3\xB8\xC3\x9E\xC3\xBE\xC3\x9F"),
            "AEaeDdOoThthss");  // Æ æ Ð ð Ø ø Þ þ ß
  EXPECT_EQ(
      asciiFold(
          "\xC4\x90\xC4\x91\xC4\xA6\xC4\xA7\xC4\xB1\xC4\xB2\xC4\xB3\xC4\xB8\xC4\xBF\xC5\x80\xC5\x81\xC5\x82"),
      "DdHhiIJijkLlLl");  // Đ đ Ħ ħ ı Ĳ ĳ ĸ Ŀ ŀ Ł ł
  EXPECT_EQ(asciiFold("\xC5\x89\xC5\x8A\xC5\x8B\xC5\x92\xC5\x93\xC5\xA6\xC5\xA7\xC5\xBF"), "nNnOEoeTts");
  // × ÷, characters outside the table and bad bytes stay as they are.
  EXPECT_EQ(asciiFold("\xC3\x97\xC3\xB7\xC6\x80\xE2\x80\x8D\xFF\xC3"),
            "\xC3\x97\xC3\xB7\xC6\x80\xE2\x80\x8D\xFF\xC3");
}

TEST(TextForms, DialogPrograms) {
  EXPECT_EQ(pangoEscape("<b>&amp;</b>"), "&lt;b&gt;&amp;amp;&lt;/b&gt;");
  EXPECT_EQ(zenityText("a<b> & \\u{200D}"), "a&lt;b&gt; &amp; \\\\u{200D}");
  EXPECT_EQ(
      qtRichText("<a href=\"x\">it's</a> & \\\n  b"),
      "<qt><p style=\"white-space:pre-wrap\">&lt;a href=&quot;x&quot;&gt;it&#39;s&lt;/a&gt; &amp; &#92;\n  "
      "b</p></qt>");
}

TEST(MacDialog, Script) {
  broker::Ask a = MakeAsk("a\\b");
  a.timeout = 90700ms;
  std::string body = Body(a);
  EXPECT_EQ(
      Head(body),
      R"(a\\b (agent, as Havelo named it) asks to do this on this computer with administrator rights:)");
  // AppleScriptString doubles the shown backslashes again and escapes quotes.
  std::string want;
  for (char c : body) {
    if (c == '\\' || c == '"') want.push_back('\\');
    want.push_back(c);
  }
  EXPECT_EQ(Mac::Script(a),
            "display dialog \"" + want +
                "\" with title \"Havelo: an agent asks for administrator rights\" buttons {\"Deny\", \"Allow "
                "once\"} "
                "default button \"Deny\" cancel button \"Deny\" with icon caution giving up after 90");
  EXPECT_NE(Mac::Script(a).find(R"(display dialog "a\\\\b (agent)"), std::string::npos);

  a.allowRemember = true;
  a.timeout = 0s;
  EXPECT_TRUE(Mac::Script(a).ends_with(
      R"(buttons {"Deny", "Allow once", "Always allow this agent"} )"
      R"(default button "Deny" cancel button "Deny" with icon caution giving up after 120)"));
}

TEST(MacDialog, Answers) {
  struct Case {
    std::string name;
    bool remember;
    Result<proc::Output> answer;
    bool allow, rememberOut;
    std::string err;
  } cases[] = {
      {"allow once", false, proc::FakeRunner::Ok("button returned:Allow once, gave up:false\n"), true, false,
       ""},
      {"always allow", true, proc::FakeRunner::Ok("button returned:Always allow this agent, gave up:false\n"),
       true, true, ""},
      {"always allow when the operation allows no grant", false,
       proc::FakeRunner::Ok("button returned:Always allow this agent, gave up:false\n"), false, false, ""},
      {"deny", true, proc::FakeRunner::Exit(1, "execution error: User canceled. (-128)"), false, false, ""},
      {"gave up", true, proc::FakeRunner::Ok("button returned:, gave up:true\n"), false, false,
       "context deadline exceeded"},
      {"killed", true, proc::FakeRunner::Exit(-1), false, false, ""},
      {"a failed run that printed a button", true,
       proc::Output{.stdOut = "button returned:Allow once, gave up:false\n", .exitCode = 1}, false, false, ""},
      {"osascript missing", true, Result<proc::Output>(hv::New("fork/exec /usr/bin/osascript: no such file")),
       false, false, "consent: osascript: fork/exec /usr/bin/osascript: no such file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto runner = std::make_shared<proc::FakeRunner>();
    runner->On(kOsascript, {"-e"}, c.answer);
    Mac m = NewMac();
    m.exec = runner;
    broker::Ask a = MakeAsk();
    a.allowRemember = c.remember;
    auto ans = m.Confirm(rt::Background(), a);
    ASSERT_EQ(runner->CallsTo(kOsascript).size(), 1u);
    EXPECT_EQ(runner->Calls()[0].args, (std::vector<std::string>{"-e", Mac::Script(a)}));
    if (!c.err.empty()) {
      ASSERT_FALSE(ans);
      EXPECT_EQ(ans.error().Message(), c.err);
      if (c.name == "gave up") {
        EXPECT_TRUE(Is(ans.error(), rt::DeadlineExceeded));
      }
      continue;
    }
    ASSERT_TRUE(ans) << ans.error().Message();
    EXPECT_EQ(ans->allow, c.allow);
    EXPECT_EQ(ans->remember, c.rememberOut);
  }
}

// The dialog script as the fake osascript of testing/ reads it.
TEST(MacDialog, ThroughTheFakeOsascript) {
  struct Case {
    const char* person;
    bool allow, remember, deadline;
  } cases[] = {
      {"return", false, false, false},  // Deny is the default button
      {"escape", false, false, false},  // and the cancel button
      {"button:Allow once", true, false, false}, {"button:Always allow this agent", true, true, false},
      {"give-up", false, false, true},
  };
  class Redirect final : public proc::Runner {
   public:
    Result<proc::Output> Run(const rt::ContextPtr& ctx, const proc::Command& cmd) override {
      return realExec(ctx, std::string(HV_FAKES_BIN) + "/osascript", cmd.args);
    }
  };
  broker::Ask a = MakeAsk("Ren\xC3\xA9 \"the <bot>\" \\ & co");
  a.agentReason = "line one\nline two";
  a.allowRemember = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.person);
    ::setenv("HV_FAKE_OSASCRIPT_DIALOG", c.person, 1);
    Mac m;
    m.exec = std::make_shared<Redirect>();
    auto ans = m.Confirm(rt::Background(), a);
    ::unsetenv("HV_FAKE_OSASCRIPT_DIALOG");
    if (c.deadline) {
      ASSERT_FALSE(ans);
      EXPECT_TRUE(Is(ans.error(), rt::DeadlineExceeded));
      continue;
    }
    ASSERT_TRUE(ans) << ans.error().Message();
    EXPECT_EQ(ans->allow, c.allow);
    EXPECT_EQ(ans->remember, c.remember);
  }
}

class LinuxDialog : public ::testing::Test {
 protected:
  Linux Make(SessionVars vars, std::vector<std::string> installed = {"zenity", "kdialog"}) {
    Linux l = NewLinux([vars] { return vars; });
    l.exec = runner_;
    l.lookPath = [installed](std::string_view name) -> Result<std::string> {
      for (const auto& n : installed) {
        if (n == name) return "/usr/bin/" + n;
      }
      return Errorf("consent: %s: stat /usr/bin/%s: no such file or directory", name, name);
    };
    return l;
  }
  std::shared_ptr<proc::FakeRunner> runner_ = std::make_shared<proc::FakeRunner>();
};

TEST_F(LinuxDialog, ZenityArguments) {
  broker::Ask a = MakeAsk("Ren\xC3\xA9 <&>");
  a.timeout = 90700ms;
  Linux l = Make({{"XDG_RUNTIME_DIR", "/run/user/1000"},
                  {"DISPLAY", ":0"},
                  {"WAYLAND_DISPLAY", ""},
                  {"XAUTHORITY", "/home/p/.Xauthority"},
                  {"HOME", "/home/p"},
                  {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus"}});
  ASSERT_TRUE(l.Confirm(rt::Background(), a));
  auto calls = runner_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].program, "/usr/bin/env");
  const std::string text = zenityText(ASCIIBody(a));
  EXPECT_TRUE(text.starts_with("Rene &lt;&amp;&gt; \\\\(shown in ASCII; fingerprint " +
                               Fingerprint("Ren\xC3\xA9 <&>") + ")\\\\ (agent,"))
      << text;
  EXPECT_EQ(calls[0].args,
            (std::vector<std::string>{"-i", "DISPLAY=:0", "XAUTHORITY=/home/p/.Xauthority",
                                      "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus",
                                      "XDG_RUNTIME_DIR=/run/user/1000", "/usr/bin/zenity", "--question",
                                      "--title=Havelo: an agent asks for administrator rights",
                                      "--text=" + text, "--ok-label=Allow once", "--cancel-label=Deny",
                                      "--default-cancel", "--width=520", "--timeout=90"}));

  runner_->ClearCalls();
  a.allowRemember = true;
  a.timeout = 0s;
  ASSERT_TRUE(Make({{"WAYLAND_DISPLAY", "wayland-0"}}).Confirm(rt::Background(), a));
  auto args = runner_->Calls()[0].args;
  EXPECT_EQ(args[1], "WAYLAND_DISPLAY=wayland-0");
  EXPECT_EQ(args[2], "/usr/bin/zenity");
  EXPECT_EQ(args[args.size() - 2], "--timeout=120");
  EXPECT_EQ(args.back(), "--extra-button=Always allow this agent");
}

TEST_F(LinuxDialog, KdialogArguments) {
  broker::Ask a = MakeAsk("Ren\xC3\xA9 \"<&>\" it's \\");
  a.allowRemember = true;
  // A zenity that fails its check is skipped.
  ASSERT_TRUE(Make({{"DISPLAY", ":1"}}, {"kdialog"}).Confirm(rt::Background(), a));
  auto calls = runner_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  const std::string body = qtRichText(Body(a));
  EXPECT_TRUE(
      body.starts_with("<qt><p style=\"white-space:pre-wrap\">Ren\xC3\xA9 &quot;&lt;&amp;&gt;&quot; it&#39;s "
                       "&#92;&#92; (agent,"))
      << body;
  EXPECT_EQ(calls[0].args,
            (std::vector<std::string>{"-i", "DISPLAY=:1", "/usr/bin/kdialog", "--title",
                                      "Havelo: an agent asks for administrator rights", "--warningyesno",
                                      body, "--yes-label", "Allow once", "--no-label", "Deny"}));
}

TEST_F(LinuxDialog, Answers) {
  struct Case {
    std::string name;
    std::vector<std::string> installed;
    bool remember;
    Result<proc::Output> answer;
    bool allow, rememberOut;
    std::string err;
  } cases[] = {
      {"zenity allow", {"zenity"}, false, proc::FakeRunner::Exit(0), true, false, ""},
      {"zenity deny", {"zenity"}, true, proc::FakeRunner::Exit(1), false, false, ""},
      {"zenity always", {"zenity"}, true, proc::FakeRunner::Exit(1), true, true, ""},
      {"zenity always, not offered", {"zenity"}, false, proc::FakeRunner::Exit(1), false, false, ""},
      {"zenity timed out",
       {"zenity"},
       true,
       proc::FakeRunner::Exit(5),
       false,
       false,
       "context deadline exceeded"},
      {"zenity killed", {"zenity"}, true, proc::FakeRunner::Exit(-1), false, false, ""},
      {"zenity failed to run",
       {"zenity"},
       true,
       Result<proc::Output>(hv::New("fork/exec /usr/bin/env: gone")),
       false,
       false,
       "consent: zenity: fork/exec /usr/bin/env: gone"},
      {"kdialog allow", {"kdialog"}, true, proc::FakeRunner::Exit(0), true, false, ""},
      {"kdialog killed at the deadline is a refusal",
       {"kdialog"},
       true,
       proc::FakeRunner::Exit(-1),
       false,
       false,
       ""},
      {"kdialog failed to run",
       {"kdialog"},
       true,
       Result<proc::Output>(hv::New("fork/exec /usr/bin/env: gone")),
       false,
       false,
       "consent: kdialog: fork/exec /usr/bin/env: gone"},
      {"no program",
       {},
       true,
       proc::FakeRunner::Exit(0),
       false,
       false,
       "consent: no dialog program (zenity or kdialog) is installed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runner_ = std::make_shared<proc::FakeRunner>();
    Result<proc::Output> answer = c.answer;
    if (c.name == "zenity always" || c.name == "zenity always, not offered") {
      answer = proc::Output{.stdOut = "Always allow this agent\n", .exitCode = 1};
    }
    runner_->On("/usr/bin/env", {}, answer);
    broker::Ask a = MakeAsk();
    a.allowRemember = c.remember;
    auto ans = Make({{"DISPLAY", ":0"}}, c.installed).Confirm(rt::Background(), a);
    if (!c.err.empty()) {
      ASSERT_FALSE(ans);
      EXPECT_EQ(ans.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(ans) << ans.error().Message();
    EXPECT_EQ(ans->allow, c.allow);
    EXPECT_EQ(ans->remember, c.rememberOut);
  }
  auto timedOut = std::make_shared<proc::FakeRunner>();
  timedOut->On("/usr/bin/env", {}, proc::FakeRunner::Exit(5));
  runner_ = timedOut;
  auto ans = Make({{"DISPLAY", ":0"}}, {"zenity"}).Confirm(rt::Background(), MakeAsk());
  ASSERT_FALSE(ans);
  EXPECT_TRUE(Is(ans.error(), rt::DeadlineExceeded));
}

TEST_F(LinuxDialog, NoGraphicalSessionStartsNothing) {
  for (SessionVars vars :
       {SessionVars{}, SessionVars{{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"XAUTHORITY", "/x"}}}) {
    auto ans = Make(vars).Confirm(rt::Background(), MakeAsk());
    ASSERT_FALSE(ans);
    EXPECT_EQ(ans.error().Message(), "consent: no graphical session to show the question in");
  }
  Linux none = NewLinux(nullptr);
  none.exec = runner_;
  EXPECT_EQ(none.Confirm(rt::Background(), MakeAsk()).error().Message(),
            "consent: no graphical session to show the question in");
  EXPECT_TRUE(runner_->Calls().empty());
}

TEST(SystemTool, ProgramCheck) {
  EXPECT_EQ(SystemTool("xmessage").error().Message(),
            R"(consent: "xmessage" is not an allowed dialog program)");
  EXPECT_EQ(SystemTool("/usr/bin/zenity").error().Message(),
            R"(consent: "/usr/bin/zenity" is not an allowed dialog program)");
  if (!fs::Exists("/usr/bin/zenity")) {
    EXPECT_EQ(SystemTool("zenity").error().Message(),
              "consent: zenity: stat /usr/bin/zenity: no such file or directory");
  }

  testsupport::TempDir dir("hv-tool");
  const std::string tool = dir.Join("zenity");
  ASSERT_TRUE(fs::WriteFileAtomic(tool, "#!/bin/sh\n", 0755));
  if (::geteuid() == 0) {
    EXPECT_TRUE(toolOwned(tool));
  }
  ASSERT_EQ(::chmod(tool.c_str(), 0775), 0);
  EXPECT_EQ(toolOwned(tool).error().Message(), tool + " is writable by group or others");
  ASSERT_EQ(::chmod(tool.c_str(), 0757), 0);
  EXPECT_EQ(toolOwned(tool).error().Message(), tool + " is writable by group or others");
  EXPECT_EQ(toolOwned(dir.Path()).error().Message(), dir.Path() + " is not a regular file");
  EXPECT_EQ(toolOwned(dir.Join("gone")).error().Message(),
            "stat " + dir.Join("gone") + ": no such file or directory");
  // Links are followed to what they name.
  const std::string link = dir.Join("link");
  ASSERT_EQ(::symlink(tool.c_str(), link.c_str()), 0);
  EXPECT_EQ(toolOwned(link).error().Message(), link + " is writable by group or others");
  if (::geteuid() == 0) {
    ASSERT_EQ(::chmod(tool.c_str(), 0755), 0);
    ASSERT_EQ(::chown(tool.c_str(), 65534, 65534), 0);
    EXPECT_EQ(toolOwned(tool).error().Message(), tool + " is not owned by root");
  }
}

TEST(RealExec, KilledByTheContextIsNoError) {
  auto out = realExec(rt::Background(), "/bin/sh", {"-c", "echo yes; exit 4"});
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->exitCode, 4);
  EXPECT_EQ(out->stdOut, "yes\n");

  // A dialog that ignores SIGTERM is still gone at once: the broker's
  // next question waits on it.
  auto [ctx, cancel] = rt::WithTimeout(rt::Background(), 200ms);
  auto start = std::chrono::steady_clock::now();
  out = realExec(ctx, "/bin/sh", {"-c", "trap '' TERM; exec sleep 60"});
  cancel();
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->exitCode, -1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);

  EXPECT_FALSE(realExec(rt::Background(), "/nonexistent/zenity", {}));
}

// A real question with a 1 s limit in a virtual display.
TEST(LinuxDialogSmoke, ZenityGivesUpAtItsLimit) {
  if (!fs::Exists("/usr/bin/zenity") || !fs::Exists("/usr/bin/Xvfb") || !SystemTool("zenity")) {
    GTEST_SKIP() << "zenity and Xvfb are not installed";
  }
  // A display number of our own, so that parallel runs do not meet.
  const std::string display = ":" + std::to_string(200 + ::getpid() % 700);
  proc::Spec xvfb;
  xvfb.program = "/usr/bin/Xvfb";
  xvfb.argv = {"Xvfb", display, "-nolisten", "tcp"};
  xvfb.inheritEnv = true;
  xvfb.setpgid = true;
  auto server = proc::Start(xvfb);
  ASSERT_TRUE(server) << server.error().Message();
  const std::string socket = "/tmp/.X11-unix/X" + display.substr(1);
  for (int i = 0; i < 400 && !fs::Exists(socket); ++i) std::this_thread::sleep_for(50ms);

  Linux l = NewLinux([display] { return SessionVars{{"DISPLAY", display}}; });
  broker::Ask a = MakeAsk();
  a.timeout = 1s;
  auto [ctx, cancel] = rt::WithTimeout(rt::Background(), 60s);
  auto ans = l.Confirm(ctx, a);
  cancel();
  (void)server->KillGroup(SIGKILL);
  (void)server->Wait();
  ASSERT_FALSE(ans);
  EXPECT_TRUE(Is(ans.error(), rt::DeadlineExceeded)) << ans.error().Message();
}

}  // namespace
}  // namespace hv::agentd::consent
