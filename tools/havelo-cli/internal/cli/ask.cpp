// The one-shot ask (havelo -p): one question to the current persona, its
// replies printed once it has gone quiet. No one is at a terminal to
// approve a run, so every run it asks for is declined.
#include <ostream>
#include <set>
#include <thread>

#include "base/fmt/fmt.h"
#include "base/json/record.h"
#include "tools/havelo-cli/internal/cli/cli.h"

namespace hv::cli {
namespace {

using std::chrono::steady_clock;

constexpr std::chrono::seconds kPollEvery{1};
constexpr int kInterrupted = 130;
// Declined run requests in a row, with no reply free of requests between
// them, after which the ask stops. One reply may carry three requests, so
// the bound lies above that; a persona that answers every decline with a
// new request would otherwise keep the ask going until its timeout.
constexpr int kDeclinesInARow = 5;

// One reply in the JSON output; members in sorted order.
struct AskReply {
  std::string body;
  std::string createdAt;
  std::string id;
  std::string persona;
  static constexpr auto JsonFields() {
    return json::Fields(json::F("body", &AskReply::body), json::F("createdAt", &AskReply::createdAt),
                           json::F("id", &AskReply::id), json::F("persona", &AskReply::persona));
  }
};

struct AskOutput {
  int64_t declinedRuns = 0;
  std::vector<AskReply> replies;
  static constexpr auto JsonFields() {
    return json::Fields(json::F("declinedRuns", &AskOutput::declinedRuns),
                           json::F("replies", &AskOutput::replies));
  }
};

std::string_view TrimTrailingBreaks(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

Status Print(App& app, const AskOutput& out) {
  std::ostream& w = *app.IO.Stdout;
  if (app.JSON) {
    w << json::Encode(out) << "\n";
    w.flush();
    if (!w) return hv::New("write standard output: the output could not be written");
    return Ok();
  }
  for (size_t i = 0; i < out.replies.size(); ++i) {
    if (i > 0) w << "\n";
    w << TrimTrailingBreaks(out.replies[i].body) << "\n";
  }
  return Ok();
}

}  // namespace

Result<int> oneShot(const rt::ContextPtr& ctx, App& app, const std::string& question) {
  EngineSetup setup = app.NewEngine(ctx);
  if (!setup.err) return setup.err.error();
  chat::Engine& engine = *setup.engine;
  if (auto slash = chat::ParseSlash(question)) {
    return usageError(
        Sprintf("slash commands (/%s) work in the interactive chat; nothing was sent", slash->Name));
  }
  const api::Persona persona = engine.Current();
  // What is already in the thread is not an answer to this question.
  HV_TRY(engine.Recent(ctx, 1));
  HV_TRY(engine.Send(ctx, chat::Unescape(question)));

  const auto deadline = steady_clock::now() + app.Timeout;
  AskOutput out;
  steady_clock::time_point lastReply;
  int declinedInARow = 0;
  bool keptAsking = false;
  std::ostream& err = *app.IO.Stderr;
  for (;;) {
    if (ctx->Done()) return kInterrupted;
    if (steady_clock::now() >= deadline) {
      if (!out.replies.empty()) break;
      return api::MakeError(
          504, "no_reply",
          Sprintf("%s did not answer within %s (the reply will be in the thread: havelo -c)",
                  persona.DisplayName, gofmt::FormatDuration(app.Timeout)));
    }
    std::vector<chat::Event> events = HV_TRY(engine.Poll(ctx));
    std::set<std::string> asking;  // the messages that carry run requests
    for (const chat::Event& ev : events) {
      if (ev.Kind == chat::EventRunRequest) asking.insert(ev.Message.ID);
    }
    for (const chat::Event& ev : events) {
      switch (ev.Kind) {
        case chat::EventMessage:
          if (!ev.Message.FromPersona(persona.ID)) break;
          out.replies.push_back(
              AskReply{ev.Message.Body, ev.Message.CreatedAt, ev.Message.ID, persona.Handle});
          lastReply = steady_clock::now();
          if (asking.count(ev.Message.ID) == 0) declinedInARow = 0;
          break;
        case chat::EventRunRequest:
          // Once stopped, the rest of this poll's requests are still
          // declined: the thread's position is saved past them, so no
          // chat would offer them again. They no longer add to the count.
          err << Sprintf(
              "havelo: %s asked to run `%s`; not run (no one at a terminal to approve it). "
              "Open the chat to approve: havelo -c\n",
              persona.DisplayName, ev.Run->Display());
          if (engine.Decline(ctx, *ev.Run)) ++out.declinedRuns;
          if (!keptAsking) keptAsking = ++declinedInARow == kDeclinesInARow;
          break;
        case chat::EventNotice: err << "havelo: " << ev.Text << "\n"; break;
      }
    }
    if (keptAsking || (!out.replies.empty() && steady_clock::now() - lastReply >= app.Quiet)) break;
    if (app.IO.Sleep) {
      app.IO.Sleep(kPollEvery);
    } else {
      std::this_thread::sleep_for(kPollEvery);
    }
  }
  if (keptAsking) {
    // The replies carry the requests, so they are printed like any others.
    const std::string why = Sprintf(
        "%s kept asking to run commands instead of answering (%d declined in a row); stopped (open the chat "
        "to approve them: havelo -c)",
        persona.DisplayName, kDeclinesInARow);
    if (out.replies.empty()) return api::MakeError(504, "no_reply", why);
    err << "havelo: " << why << "\n";
  }
  HV_TRY(Print(app, out));
  return 0;
}

}  // namespace hv::cli
