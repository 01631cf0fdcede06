// Run: the slash command by its table row; the commands that only talk to
// the engine or to the screen.
#include "base/fmt/fmt.h"
#include "tools/havelo-cli/internal/chat/bound.h"

namespace hv::cli::chat {
namespace {

constexpr int64_t kResumeHistory = 30;

std::string Unknown(const std::string& name) {
  std::string text = Sprintf("Unknown command /%s (nothing was sent).", name);
  // A name with no near match gets no "Did you mean" part; the help text follows in both cases.
  if (std::vector<std::string> names = Suggest(name); !names.empty()) {
    text += " Did you mean ";
    for (size_t i = 0; i < names.size(); ++i) text += (i == 0 ? "" : ", ") + names[i];
    text += "?";
  }
  return text + "\n" + HelpText();
}

}  // namespace

Output Handlers::Run(const rt::ContextPtr& ctx, const Slash& slash) const {
  // A name outside the command table has a null Command. It is answered before the engine is asked
  // for anything, and slash.Command is dereferenced below only after this check.
  if (slash.Command == nullptr) return Say(Unknown(slash.Name));
  auto [client, org] = Engine->Client();
  const boundHandlers b{*this, std::move(client), std::move(org)};
  const std::string_view name = slash.Command->Name;
  Output out;
  if (name == "help") return Say(HelpText());
  if (name == "exit") {
    out.Exit = true;
    return out;
  }
  if (name == "clear") {
    out.Clear = true;
    return out;
  }
  if (name == "login") {
    out.Login = true;
    return out;
  }
  // Calling an empty std::function would throw, so a missing Whoami is answered with a fixed word.
  if (name == "whoami") return Say(Whoami ? Whoami(ctx) : "unknown");
  if (name == "resume") {
    auto recent = Engine->Recent(ctx, kResumeHistory);
    if (!recent) return Say(explain(recent.error(), "history"));
    // The count must be taken before the messages are moved out below.
    out.Text = Sprintf("Resumed your thread with %s (%d recent messages).", Engine->Current().DisplayName,
                       recent->size());
    out.Messages = std::move(*recent);
    return out;
  }
  if (name == "persona") return b.Persona(ctx, slash.Args);
  if (name == "secrets") return b.Secrets(ctx);
  if (name == "data") return b.Data(ctx, slash.Args);
  if (name == "tickets") return b.Tickets(ctx, slash.Args);
  if (name == "desktop") return b.Desktop(ctx);
  if (name == "follow-ups") return b.Followups(ctx);
  // Reached by a command that is in the table but has no branch above: a new table row needs its
  // own branch here, or it is answered as unknown.
  return Say(Unknown(slash.Name));
}

Output boundHandlers::Persona(const rt::ContextPtr& ctx, std::string_view args) const {
  // With an argument this is a switch, without one a listing. The argument goes to the engine as
  // typed, be it a number or a handle.
  if (!args.empty()) {
    auto switched = h.Engine->Switch(ctx, args);
    if (!switched) return Say(explain(switched.error(), "persona"));
    Output out;
    // The text reads the name and handle first, because the persona is moved into the Output two
    // lines down.
    out.Text = Sprintf("Now talking to %s (@%s).", switched->Persona.DisplayName, switched->Persona.Handle);
    out.Messages = std::move(switched->Messages);
    out.Persona = std::move(switched->Persona);
    return out;
  }
  const std::string current = h.Engine->Current().ID;
  std::string text = "Personas (each has its own thread; /persona <number|handle> to switch):";
  int n = 0;
  for (const api::Persona& p : h.Engine->Personas()) {
    // An empty current ID marks nobody, even if a listed persona had an empty ID too.
    const bool marked = !current.empty() && p.ID == current;
    // Numbers start at 1 in the engine's order. The two-character marker keeps marked and unmarked
    // rows aligned.
    text += Sprintf("\n%s%d. %s (@%s)", marked ? "* " : "  ", ++n, p.DisplayName, p.Handle);
    if (!p.Owner.Name.empty()) text += " via " + p.Owner.Name;
  }
  return Say(std::move(text));
}

}  // namespace hv::cli::chat
