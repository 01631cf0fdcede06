// havelo: the desktop application as the daemon's peers see it, for tests.
// Run from its installation (this program with resources/app.asar beside
// it, see InstallApp) it connects to the daemon with the owner token and
// does, in this order, what its flags ask: hello, subscribe, write
// consent-gate.json, consent.configure, the calls, removing itself with an
// uninstall hint. It prints one JSON line per answer, event and step on
// standard output, then {"ready":true}. While subscribed or writing the
// consent-gate file it stays (heartbeats every -heartbeat-every) until
// SIGINT, SIGTERM, the end of the connection or -for.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "apps/desktop/agent/internal/ipc/client.h"
#include "apps/desktop/agent/internal/paths/paths.h"
#include "base/flag/flag.h"
#include "base/fs/fd.h"
#include "base/fs/fs.h"
#include "base/fs/path.h"
#include "base/rt/signals.h"
#include "config/settings.h"
#include "testing/fake-desktop-app/app.h"
#include "wire/agentd/person.h"
#include "wire/agentd/storage.h"

namespace {

using namespace hv;
using agentd::ipc::IPCError;
using agentd::ipc::Message;

constexpr const char* kUsageHead = R"(Usage: havelo [flags]
       havelo --agent-indicator

The desktop application's double. Socket and token default to the daemon's
own folders (HAVELO_AGENT_HOME is honoured). With --agent-indicator it
subscribes as "indicator", appends its pid to indicator-started beside
itself and stays until the connection ends. Output: one JSON line per
answer ({"method","result"} or {"method","error"}), event ({"event","data"}),
consent-gate write ({"heartbeat"}) and step, then {"ready":true}.
Exit status: 0; 1 when a step could not run; 2 for bad flags; 3 when a call
answered an error.

Flags:
)";

using wire::agentd::HelloAnswer;
using wire::agentd::HelloParams;

// One line of output.
struct Printed {
  std::string method;
  json::Raw result;
  std::optional<IPCError> error;
  std::string event;
  json::Raw data;
  int64_t heartbeat = 0;  // a consent-gate write
  std::string marker;     // the indicator marker written
  std::string removed;    // the executable removed
  int64_t signalled = 0;  // the pid that got SIGUSR1
  bool ready = false;     // every step has run
  bool closed = false;    // the daemon ended the connection

  // Empty fields are left out, so a line carries just what its step filled in; the last step's
  // line is {"ready":true}.
  static constexpr auto JsonFields() {
    using P = Printed;
    return json::Fields(
        json::F("method", &P::method, json::kOmitEmpty), json::F("result", &P::result, json::kOmitEmpty),
        json::F("error", &P::error, json::kOmitEmpty), json::F("event", &P::event, json::kOmitEmpty),
        json::F("data", &P::data, json::kOmitEmpty), json::F("heartbeat", &P::heartbeat, json::kOmitEmpty),
        json::F("marker", &P::marker, json::kOmitEmpty), json::F("removed", &P::removed, json::kOmitEmpty),
        json::F("signalled", &P::signalled, json::kOmitEmpty), json::F("ready", &P::ready, json::kOmitEmpty),
        json::F("closed", &P::closed, json::kOmitEmpty));
  }
};

// Lines come from the main task and the client's reader: one write each.
std::mutex printMu;
// The line is encoded before the lock is taken, so the lock covers just the write and the flush.
// The flush matters because stdout to a pipe is fully buffered: without it a test waiting for a
// line would not see it until much later.
void Print(const Printed& p) {
  const std::string line = json::Encode(p) + "\n";
  std::lock_guard<std::mutex> lock(printMu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Returns the exit status for a step that could not run, so callers can write return Fail(...).
// The text goes to standard error, which keeps standard output pure JSON lines.
int Fail(const std::string& message) {
  std::cerr << "havelo: " << message << "\n";
  return 1;
}

// The initial values here double as flag defaults, because main passes most of these members to
// the flag set as their own default. The calls stay raw text until App::Run parses them.
struct Options {
  std::string socket, tokenFile, appVersion = settings::kVersion, role;
  bool hello = false, subscribe = false, indicator = false, uninstall = false, configure = false;
  std::vector<std::string> calls;  // method or method=params
  int64_t daemonPid = 0;
  std::string gate, gateState = "armed", session = "sess-1", org = "org-1", machine = "machine-1";
  std::vector<std::string> captureExclude;
  std::chrono::nanoseconds remaining{0}, every = std::chrono::seconds(1), stayFor{0};
};

struct Call {
  std::string method;
  // Unset when the flag had no '='; the call then goes out with a null params pointer. This
  // differs from method=null, which sends a JSON null.
  std::optional<json::Value> params;
};

// Parses every -call before the first step, so one bad entry ends the run with status 2 before
// anything is sent.
Result<std::vector<Call>> ParseCalls(const std::vector<std::string>& specs) {
  std::vector<Call> calls;
  for (const std::string& spec : specs) {
    // Only the first '=' splits: list={"q":"a=b"} gives method list and params {"q":"a=b"}.
    // Without one, find gives npos and substr takes the whole text as the method. An '=' with
    // nothing after it is an error, since empty text is not JSON.
    const size_t eq = spec.find('=');
    Call c{spec.substr(0, eq), std::nullopt};
    if (c.method.empty()) return Errorf("-call %q names no method", spec);
    if (eq != std::string::npos) {
      auto v = json::Parse(std::string_view(spec).substr(eq + 1));
      if (!v) return Errorf("-call %q: %v", spec, v.error());
      c.params = std::move(*v);
    }
    calls.push_back(std::move(c));
  }
  return calls;
}

// The path of the running executable, with symbolic links resolved. It must be read before
// Uninstall removes the file, because Linux then adds " (deleted)" to the link's text.
Result<std::string> SelfPath() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n < 0) return fs::PathErr("readlink", "/proc/self/exe", errno);
  // readlink writes no terminating zero, so the length has to come from its result.
  return std::string(buf, static_cast<size_t>(n));
}

// The display variables a desktop session hands the daemon.
std::map<std::string, std::string> SessionEnv() {
  std::map<std::string, std::string> out;
  for (const char* name :
       {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"}) {
    const char* v = std::getenv(name);
    // An empty variable counts as unset and is left out of the map.
    if (v != nullptr && *v != '\0') out[name] = v;
  }
  return out;
}

// Runs the steps in order on the main task, while the client's hooks run on its reader. The two
// share closing_, peerClosed_, end_ and, through Print, standard output.
class App {
 public:
  App(Options o, std::string exe) : o_(std::move(o)), exe_(std::move(exe)) {}

  // Returns the exit status: 2 for options that do not fit together, 1 as soon as a step cannot
  // run, 3 when every step ran but a call answered an error, otherwise 0.
  int Run(const rt::ContextPtr& signalled) {
    auto calls = ParseCalls(o_.calls);
    if (!calls) return Usage(calls.error().Message());
    if (o_.configure && o_.gate.empty()) return Usage("-configure needs -consent-gate");
    // The indicator implies a subscription, and its role replaces whatever -role gave.
    if (o_.indicator) {
      o_.subscribe = true;
      o_.role = "indicator";
    }
    // A child of the signal context, so that Stay ends on a signal as well as on end_. end_ has to
    // be set before Connect, since the closed hook may call it as soon as the client exists.
    auto [ctx, endCtx] = rt::WithCancel(signalled);
    end_ = endCtx;

    // Connects only when a step talks to the daemon. With -consent-gate or -uninstall alone,
    // client_ stays null and no daemon has to be running for the connection.
    if (o_.hello || o_.subscribe || o_.configure || !calls->empty()) {
      if (Status st = Connect(); !st) return Fail(st.error().Message());
    }
    if (o_.hello) {
      HelloParams p{exe_, fs::Join(fs::Dir(exe_), "resources"), o_.appVersion, SessionEnv()};
      if (auto answer = Ask(std::string(wire::agentd::kHello), json::ToValue(p))) {
        // Keeps the daemon's pid for Uninstall. If the answer does not decode or holds no positive
        // pid, daemonPid_ stays 0 and Uninstall falls back to the pid file.
        if (auto a = json::Decode<HelloAnswer>(answer->bytes); a && a->pid > 0) daemonPid_ = a->pid;
      }
    }
    if (o_.subscribe) {
      json::Value p = json::Value::Object();
      p.Set("role", json::Value::String(o_.role));
      // Unlike the other calls, a refused subscription ends the run at once with status 1, because
      // the later steps and the stay would have no events to show.
      if (!Ask("subscribe", p)) return Fail("could not subscribe");
    }
    if (o_.indicator) {
      // Written after the subscription was answered, so a test that finds the marker knows the
      // indicator is already subscribed.
      if (Status st = LeaveMarker(); !st) return Fail(st.error().Message());
    }
    if (!o_.gate.empty()) {
      // The first write comes before consent.configure, so the file is already there when the
      // daemon is told its path.
      writer_.emplace(o_.gate, GateRecord());
      if (Status st = Beat(); !st) return Fail(st.error().Message());
    }
    if (o_.configure) {
      Ask(std::string(wire::agentd::kConsentConfigure),
          json::ToValue(wire::agentd::ConsentConfigureParams{o_.gate}));
    }
    // Once a call has failed for a reason other than an IPC error, Ask returns at once, so the
    // remaining calls are skipped without being sent.
    for (const Call& c : *calls) Ask(c.method, c.params ? &*c.params : nullptr);
    // Checked before Uninstall, so a broken connection leaves the executable in place.
    if (fatal_) return Fail(fatal_->Message());
    if (o_.uninstall) {
      if (Status st = Uninstall(); !st) return Fail(st.error().Message());
    }
    Printed ready;
    // Printed even when some calls answered an error; those show up in the exit status. It comes
    // before the stay, so a test can wait for this line and then act.
    ready.ready = true;
    Print(ready);

    if (o_.subscribe || writer_ || o_.stayFor.count() > 0) {
      if (Status st = Stay(ctx); !st) return Fail(st.error().Message());
    }
    // Has to precede Close: the closed hook then takes the end of the connection as our own doing
    // and does not report the daemon as having closed it.
    closing_ = true;
    if (client_) (void)client_->Close();
    if (peerClosed_) {
      Printed closed;
      closed.closed = true;
      Print(closed);
    }
    return failed_ ? 3 : 0;
  }

 private:
  static int Usage(const std::string& message) {
    std::cerr << "havelo: " << message << "\n";
    return 2;
  }

  Status Connect() {
    std::string socket = o_.socket, tokenFile = o_.tokenFile;
    // The default folders are looked up only when a flag is missing, and a given flag wins over
    // its default: with -socket alone, only the token file comes from them.
    if (socket.empty() || tokenFile.empty()) {
      const agentd::paths::Paths p = HV_TRY(agentd::paths::Default());
      if (socket.empty()) socket = p.socket;
      if (tokenFile.empty()) tokenFile = p.TokenFile();
    }
    const std::string token = HV_TRY(agentd::ipc::ReadToken(tokenFile));
    net::Conn conn = HV_TRY(agentd::ipc::Dial(rt::Background(), socket));
    agentd::ipc::ClientHooks hooks;
    // Events are printed from the reader as they arrive, so they can appear between the answers of
    // the steps.
    hooks.event = [](const Message& m) {
      Printed p;
      p.event = m.event;
      p.data = m.data;
      Print(p);
    };
    // Records that the daemon hung up and ends the stay. Steps still under way are not interrupted
    // by it; they fail on their own calls.
    hooks.closed = [this] {
      if (closing_) return;
      peerClosed_ = true;
      end_();
    };
    client_ = HV_TRY(agentd::ipc::Client::Connect(std::move(conn), token, std::move(hooks)));
    return Ok();
  }

  // For calls that have params; the pointer form below takes null for those without.
  std::optional<json::Raw> Ask(const std::string& method, const json::Value& params) {
    return Ask(method, &params);
  }
  // Prints the answer and returns the result; an IPC error is an answer,
  // anything else ends the run once the steps are over.
  std::optional<json::Raw> Ask(const std::string& method, const json::Value* params) {
    Printed p;
    p.method = method;
    if (fatal_) return std::nullopt;
    // Uses the background context, so a signal does not cut a call short. It takes effect when
    // Stay looks at its context.
    Status st = client_->CallRaw(rt::Background(), method, params, &p.result);
    if (!st) {
      // An IPCError means the daemon answered with a refusal: it is printed, the run goes on and
      // ends with 3. Any other error is kept in fatal_ without a line, and Run turns it into
      // status 1.
      const IPCError* e = As<IPCError>(st.error());
      if (e == nullptr) {
        fatal_ = st.error();
        failed_ = true;
        return std::nullopt;
      }
      p.error = *e;
      failed_ = true;
      Print(p);
      return std::nullopt;
    }
    Print(p);
    return p.result;
  }

  // Appends one pid per start, so a test that starts the indicator twice finds two lines. The file
  // sits beside the executable, whose folder must be writable.
  Status LeaveMarker() {
    const std::string marker = fs::Join(fs::Dir(exe_), testing::kIndicatorMarker);
    fs::Fd fd(::open(marker.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (!fd) return fs::PathErr("open", marker, errno);
    HV_TRY(fs::WriteAll(fd.Get(), std::to_string(::getpid()) + "\n", marker));
    Printed p;
    p.marker = marker;
    Print(p);
    return Ok();
  }

  // Builds the record from the options; the time left is cut to whole milliseconds, so 1.5 ms
  // becomes 1.
  agentd::approval::ConsentRecord GateRecord() const {
    const int64_t remainingMs = std::chrono::duration_cast<std::chrono::milliseconds>(o_.remaining).count();
    agentd::approval::ConsentRecord r =
        testing::ArmedConsent(o_.session, o_.org, o_.machine, remainingMs, rt::RealClock().Now());
    // Set after ArmedConsent, so that -consent-state and -capture-exclude replace what it filled
    // in.
    r.state = o_.gateState;
    r.captureExclude = o_.captureExclude;
    return r;
  }

  // Writes the consent-gate file once and prints the heartbeat the writer returned. writer_ must
  // be set.
  Status Beat() {
    Printed p;
    p.heartbeat = HV_TRY(writer_->Beat());
    Print(p);
    return Ok();
  }

  // What the application's uninstaller leaves behind: no executable, no
  // resources; then the hint to the daemon.
  Status Uninstall() {
    // Linux keeps a running program's file contents until it exits, so the process can go on after
    // its name is gone. A missing executable is an error, a missing archive is not.
    HV_TRY(fs::Remove(exe_));
    HV_TRY(fs::RemoveIfExists(fs::Join(fs::Dir(exe_), testing::kAppResources)));
    (void)fs::Remove(fs::Join(fs::Dir(exe_), "resources"));
    Printed removed;
    removed.removed = exe_;
    Print(removed);

    // The flag wins, then hello's pid, then the pid file: with no flag and a hello answer of 4242,
    // the signal goes to 4242.
    int64_t pid = o_.daemonPid > 0 ? o_.daemonPid : daemonPid_;
    if (pid <= 0) {
      const agentd::paths::Paths p = HV_TRY(agentd::paths::Default());
      const std::string text = HV_TRY(fs::ReadFileLimit(p.PIDFile(), 64));
      // strtoll stops at the newline, so "4242\n" gives 4242, and text without a leading number
      // gives 0. Zero and negative values must not reach kill, which would take them as process
      // groups.
      pid = std::strtoll(text.c_str(), nullptr, 10);
      if (pid <= 0) return Errorf("%s holds no pid", p.PIDFile());
    }
    if (::kill(static_cast<pid_t>(pid), SIGUSR1) != 0) return fs::SysError("kill", errno);
    Printed signalled;
    signalled.signalled = pid;
    Print(signalled);
    return Ok();
  }

  // Waits until the context ends through a signal, the closed connection or -for, and writes a
  // heartbeat after each interval if the gate file is kept.
  Status Stay(const rt::ContextPtr& parent) {
    rt::ContextPtr ctx = parent;
    rt::CancelFunc stop;
    if (o_.stayFor.count() > 0) std::tie(ctx, stop) = rt::WithTimeout(parent, o_.stayFor);
    // A zero or negative interval would make the loop spin, so it becomes one second.
    const auto every = o_.every.count() > 0 ? o_.every : std::chrono::seconds(1);
    // The wait comes first, since Run has already written the first heartbeat. With -for 2500ms
    // and an interval of 1s, further beats follow at about 1s and 2s, then the loop ends.
    while (!ctx->WaitFor(every)) {
      if (writer_) HV_TRY(Beat());
    }
    if (stop) stop();
    return Ok();
  }

  Options o_;
  const std::string exe_;
  std::unique_ptr<agentd::ipc::Client> client_;
  rt::CancelFunc end_;
  // Set when -consent-gate was given; its presence is also what makes Run stay and Stay write.
  std::optional<testing::ConsentGateWriter> writer_;
  int64_t daemonPid_ = 0;
  bool failed_ = false;
  // The first failure that was not an IPC answer; once set, Ask sends nothing more.
  std::optional<Error> fatal_;
  // Atomic because the main task and the client's reader both use them: closing_ is set by Run and
  // read by the hook, peerClosed_ the other way round.
  std::atomic<bool> closing_{false}, peerClosed_{false};
};

}  // namespace

int main(int argc, char** argv) {
  // Blocked before other threads start, as new threads inherit the mask. The signals then reach
  // the program through NotifyContext instead of killing it mid-step.
  if (auto st = rt::BlockSignals({SIGINT, SIGTERM}); !st) return Fail(st.error().Message());
  // A write to a connection the daemon has closed then returns an error instead of ending the
  // process.
  rt::IgnoreSIGPIPE();

  Options o;
  flag::FlagSet flags("havelo");
  flags.SetUsage([&flags] {
    std::cerr << kUsageHead;
    flags.PrintDefaults();
  });
  flags.StringVar(&o.socket, "socket", "", "the daemon's `socket` (default: its own folders)");
  flags.StringVar(&o.tokenFile, "token-file", "",
                  "the owner token `file` (default: ipc.token in its folders)");
  flags.BoolVar(&o.hello, "hello", false,
                "call hello with this program, its resources folder and display variables");
  flags.StringVar(&o.appVersion, "app-version", o.appVersion, "the `version` hello gives");
  flags.BoolVar(&o.subscribe, "subscribe", false, "subscribe to events with -role and print them");
  flags.StringVar(&o.role, "role", "", "the `role` of the subscription");
  flags.BoolVar(&o.indicator, "agent-indicator", false, "as the indicator the daemon starts (see above)");
  flags.StringListVar(&o.calls, "call", "call `method[=params]` (JSON params; repeatable, in order)");
  flags.StringVar(&o.gate, "consent-gate", "",
                  "keep consent-gate.json at this `path`, a heartbeat per write");
  flags.StringVar(&o.gateState, "consent-state", o.gateState, "the consent's `state`");
  flags.StringVar(&o.session, "session", o.session, "the consent's session `id`");
  flags.StringVar(&o.org, "org", o.org, "the consent's organization `id`");
  flags.StringVar(&o.machine, "machine", o.machine, "the consent's machine `id`");
  flags.DurationVar(&o.remaining, "remaining", o.remaining, "the consent's time left (0: open-ended)");
  flags.StringListVar(&o.captureExclude, "capture-exclude", "an `entry` of captureExclude (repeatable)");
  flags.DurationVar(&o.every, "heartbeat-every", o.every, "time between consent-gate writes");
  flags.BoolVar(&o.configure, "configure", false, "call consent.configure with the -consent-gate path");
  flags.BoolVar(&o.uninstall, "uninstall", false, "remove this program and its resources, then send SIGUSR1");
  flags.IntVar(&o.daemonPid, "daemon-pid", 0,
               "the `pid` for SIGUSR1 (default: hello's pid, else agentd.pid)");
  flags.DurationVar(&o.stayFor, "for", o.stayFor,
                    "stay this long after the steps (0: while subscribed or writing)");
  if (Status st = flags.Parse(std::vector<std::string>(argv + 1, argv + argc)); !st) {
    // Asking for help is not a mistake, so it exits with 0.
    return Is(st.error(), flag::ErrHelp) ? 0 : 2;
  }
  if (flags.NArg() > 0) {
    std::cerr << "havelo: unexpected argument " << flags.Arg(0) << "\n";
    return 2;
  }

  // Taken at the start, while the executable still has its name; hello, the marker and Uninstall
  // all work from this path.
  auto exe = SelfPath();
  if (!exe) return Fail(exe.error().Message());
  auto signalled = rt::NotifyContext(rt::Background(), {SIGINT, SIGTERM});
  if (!signalled) return Fail(signalled.error().Message());
  return App(std::move(o), std::move(*exe)).Run(signalled->first);
}
