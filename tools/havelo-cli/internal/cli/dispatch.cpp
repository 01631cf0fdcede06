// The program's entry: global flags, the command word, the chat or the
// one-shot ask, and the printing of failures.
#include <csignal>
#include <cstdlib>
#include <istream>
#include <ostream>

#include "base/fmt/fmt.h"
#include "base/rt/signals.h"
#include "base/text/text.h"
#include "config/settings.h"
#include "tools/havelo-cli/internal/cli/commands.h"

namespace hv::cli {
namespace {

// A single read takes at most this many bytes (64 KiB) of standard input into one buffer of that
// size.
constexpr size_t kMaxPipedQuestion = 65536;

// The options that stand before the command word. Parsing stops at the first plain word, so
// anything after it is left to the command's own flag set.
struct GlobalFlags {
  std::string print;
  bool resume = false;
  std::string persona;
  std::string org;
  std::string url;
  bool json = false;
  std::chrono::nanoseconds timeout = std::chrono::minutes(10);
  std::chrono::nanoseconds quiet = std::chrono::seconds(3);
  bool help = false;
  bool version = false;

  // Short and long spellings share one variable, so when both are given the later one wins. The
  // two durations state their defaults here and at their fields; keep the pairs equal.
  void Define(flag::FlagSet& fs) {
    fs.StringVar(&print, "p", "", "ask once");
    fs.StringVar(&print, "print", "", "ask once");
    fs.BoolVar(&resume, "c", false, "resume the last thread");
    fs.BoolVar(&resume, "continue", false, "resume the last thread");
    fs.BoolVar(&resume, "resume", false, "resume the last thread");
    fs.StringVar(&persona, "persona", "", "the persona to talk to");
    fs.StringVar(&org, "org", "", "the organization id");
    fs.StringVar(&url, "url", "", "the service's base URL");
    fs.BoolVar(&json, "json", false, "JSON output");
    fs.DurationVar(&timeout, "timeout", std::chrono::minutes(10), "how long the one-shot ask waits");
    fs.DurationVar(&quiet, "quiet", std::chrono::seconds(3), "how long the one-shot ask waits after a reply");
    fs.BoolVar(&help, "h", false, "print the help text");
    fs.BoolVar(&help, "help", false, "print the help text");
    fs.BoolVar(&version, "version", false, "print the version");
  }
};

std::string JoinWords(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

}  // namespace

// Decides between chat and one-shot. An empty optional means no question was given and the chat
// should open; a value is the text to ask. With -p "Sum this" and " a b\n" piped in, the question
// is "Sum this\n\na b".
Result<std::optional<std::string>> OneShotQuestion(cli::IO& io, const std::string& print) {
  // An IO without a StdinTTY callback counts as not piped, so its stream is left unread.
  bool piped = io.StdinTTY && !io.StdinTTY();
  if (print.empty() && !piped) return std::optional<std::string>();
  std::string text = print;
  if (piped && io.Stdin != nullptr) {
    std::string buf(kMaxPipedQuestion, '\0');
    io.Stdin->read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // Input shorter than the buffer sets eofbit and failbit as a matter of course, so only bad()
    // means a real failure. The byte count comes from gcount().
    if (io.Stdin->bad()) return hv::New("read standard input: input/output error");
    buf.resize(static_cast<size_t>(io.Stdin->gcount()));
    std::string_view trimmed = text::TrimSpace(buf);
    if (!trimmed.empty()) text = text.empty() ? std::string(trimmed) : text + "\n\n" + std::string(trimmed);
  }
  // Reached with blank text when a pipe delivers only white space: that is a usage error and does
  // not fall back to the chat.
  if (text::TrimSpace(text).empty()) return usageError("nothing to ask: havelo -p \"your question\"");
  return std::optional<std::string>(text);
}

namespace {

// NOLINTNEXTLINE(readability-identifier-naming)
Result<int> dispatch(const rt::ContextPtr& ctx, const std::vector<std::string>& args, cli::IO io) {
  // Runs ahead of Parse so that --token gets its own refusal, not the parser's unknown-flag
  // message. It looks at the command's arguments too, up to a "--".
  HV_TRY(refuseSecretFlags(args));
  GlobalFlags g;
  flag::FlagSet fs("havelo");
  fs.SetOutput(flag::Discard);
  g.Define(fs);
  if (auto st = fs.Parse(args); !st) return usageError(st.error().Message());
  if (g.help) {
    *io.Stdout << HelpText();
    return 0;
  }
  if (g.version) {
    *io.Stdout << "havelo " << settings::kVersion << "\n";
    return 0;
  }
  if (!g.org.empty() || !g.url.empty()) {
    // The flags are passed on as environment variables, so commands that read HAVELO_ORG_ID or
    // HAVELO_URL see them with no extra parameter, and a flag beats the real variable. The
    // previous lookup is captured by copy before io.Env is replaced; capturing io by reference
    // would make the lambda call itself.
    io.Env = [inner = io.Env, org = g.org, url = g.url](std::string_view name) {
      if (name == "HAVELO_ORG_ID" && !org.empty()) return org;
      if (name == "HAVELO_URL" && !url.empty()) return url;
      return inner(name);
    };
  }
  std::vector<std::string> rest = fs.Args();
  auto picked = cmdline::Table<Command>(Commands()).Pick(rest);
  // Commands that need no identity run before newApp and get a null App pointer, so they must not
  // touch it.
  if (picked.row != nullptr && !picked.row->needsIdentity) {
    Invocation in{ctx, io, nullptr, std::move(picked.args)};
    return picked.row->run(in);
  }

  App app = HV_TRY(newApp(io, ctx));
  app.Persona = g.persona;
  app.Resume = g.resume;
  app.JSON = g.json;
  app.Timeout = g.timeout;
  app.Quiet = g.quiet;

  if (picked.row != nullptr) {
    Invocation in{ctx, app.IO, &app, std::move(picked.args)};
    return picked.row->run(in);
  }
  // No command matched, so the words may only be empty or start with "chat". "havelo chat hello"
  // drops "chat" and then fails on "hello".
  if (!rest.empty()) {
    if (rest.front() != "chat")
      return usageError(Sprintf("unknown command %q (havelo --help)", rest.front()));
    rest.erase(rest.begin());
  }
  if (!rest.empty()) return usageError(Sprintf("unexpected %q (to ask once: havelo -p \"...\")", JoinWords(rest)));

  auto question = HV_TRY(OneShotQuestion(app.IO, g.print));
  if (question) return oneShot(ctx, app, *question);
  if (!app.IO.RunTUI) return hv::New("the interactive chat needs a terminal");
  HV_TRY(app.IO.RunTUI(ctx, app));
  return 0;
}

}  // namespace

int Main(const std::vector<std::string>& args, cli::IO io) {
  // SIGINT only cancels the command's context while Main runs; each
  // command winds down in its own way.
  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  auto sub = rt::SignalHub::Get().Subscribe({SIGINT}, [cancel = cancel](int) { cancel(); });
  if (!io.Env) {
    io.Env = [](std::string_view name) {
      const char* v = std::getenv(std::string(name).c_str());
      return v != nullptr ? std::string(v) : std::string();
    };
  }
  // Taken before io is moved into dispatch; the stream itself belongs to the caller and is still
  // there for printing failures.
  std::ostream& err = *io.Stderr;
  auto code = dispatch(ctx, args, std::move(io));
  cancel();
  if (code) return *code;
  // A usage error anywhere in the chain wins here, before exitFor looks at service or network
  // errors. Its own message is printed, without the text of the errors wrapped around it.
  for (const Error* e = &code.error(); e != nullptr; e = e->Cause()) {
    if (e->PayloadHere<UsageErrorTag>() != nullptr) {
      err << "havelo: " << e->Message() << "\n";
      return 2;
    }
  }
  err << "havelo: " << describe(code.error()) << "\n";
  return exitFor(code.error());
}

}  // namespace hv::cli
