/*
 * Drives a real tmux by running its command-line client once per operation. Start picks a socket
 * name of its own and opens a detached session; keys, text and snapshots then go through Call,
 * which adds that socket to each command. The waits poll snapshots until a condition holds or the
 * deadline passes. The object owns the server: its destructor kills it, unless a move has emptied
 * the socket name.
 */
#include "testing/termtest/tmux.h"

#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/fmt/fmt.h"
#include "base/proc/proc.h"
#include "base/text/text.h"

namespace hv::termtest {

namespace {
// With the pid this keeps names apart between and within test processes: pid 4242 gets
// hv-termtest-4242-0, then hv-termtest-4242-1.
std::atomic<int> nextServer{0};
}  // namespace

Result<Tmux> Tmux::Start(const std::vector<std::string>& command, int width, int height) {
  std::string tmux = HV_TRY(proc::LookPath("tmux"));
  // Made before the first command, so when a later step fails and returns early, the destructor
  // still ends whatever server came up.
  Tmux t(Sprintf("hv-termtest-%d-%d", static_cast<int>(::getpid()), nextServer++), tmux);
  std::vector<std::string> args = {"new-session", "-d", "-x", std::to_string(width), "-y", std::to_string(height),
                                   "env", "TERM=xterm-256color", "LC_ALL=C.UTF-8"};
  args.insert(args.end(), command.begin(), command.end());
  HV_TRY(t.Call(std::move(args)));
  // Keep the window when the program ends, so its last screen can be read.
  HV_TRY(t.Call({"set-option", "-g", "remain-on-exit", "on"}));
  return t;
}

Tmux::~Tmux() {
  if (!socket_.empty()) (void)Call({"kill-server"});
}

// args starts with the tmux subcommand and must not be empty, since the error message takes its
// name from the front.
Result<std::string> Tmux::Call(std::vector<std::string> args) {
  proc::Spec spec;
  spec.program = tmux_;
  spec.argv = {"tmux", "-u", "-L", socket_, "-f", "/dev/null"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.inheritEnv = true;
  spec.env = {"LC_ALL=C.UTF-8"};
  auto [ctx, cancel] = rt::WithTimeout(rt::Background(), std::chrono::seconds(30));
  proc::RunResult r = HV_TRY(proc::Run(ctx, spec, ""));
  cancel();
  if (!r.state.Success()) return Errorf("tmux %s: %s: %s", args.front(), r.state.String(), r.stdErr);
  return r.stdOut;
}

Status Tmux::SendKeys(const std::vector<std::string>& keys) {
  std::vector<std::string> args = {"send-keys", "-t", "0"};
  args.insert(args.end(), keys.begin(), keys.end());
  HV_TRY(Call(std::move(args)));
  return Ok();
}

Status Tmux::Type(std::string_view text) {
  // -l sends the text literally: "Enter" arrives as five letters, not as the key.
  HV_TRY(Call({"send-keys", "-t", "0", "-l", std::string(text)}));
  return Ok();
}

Result<std::string> Tmux::Capture() { return Call({"capture-pane", "-p", "-t", "0"}); }

Result<std::string> Tmux::WaitFor(std::string_view want, std::chrono::seconds deadline) {
  return WaitUntil([want](const std::string& screen) { return screen.find(want) != std::string::npos; },
                   Sprintf("%q", std::string(want)), deadline);
}

Result<std::string> Tmux::WaitUntil(const std::function<bool(const std::string&)>& done, std::string_view what,
                                    std::chrono::seconds deadline) {
  std::string last;
  // A failed capture ends the wait at once with its own error. Only a passed deadline gives the
  // message below, with the last screen seen.
  for (auto end = std::chrono::steady_clock::now() + deadline; std::chrono::steady_clock::now() < end;) {
    last = HV_TRY(Capture());
    if (done(last)) return last;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return Errorf("the screen never showed %s; it showed:\n%s", std::string(what), last);
}

std::vector<std::string> ReportingShell(const std::string& program, const std::vector<std::string>& env,
                                        const std::string& scratchDir) {
  const std::string before = scratchDir + "/modes.before", after = scratchDir + "/modes.after";
  std::vector<std::string> cmd = env;
  // The program is passed as $0, so its path needs no quoting inside the script. The env entries
  // stand before "sh", which works because Start puts the command behind "env".
  cmd.insert(cmd.end(), {"sh", "-c",
                         "stty -g > '" + before + "'; \"$0\"; echo \"exit status $?\"; stty -g > '" + after +
                             "'; cmp -s '" + before + "' '" + after + "' && echo 'modes kept'; exec sleep 600",
                         program});
  return cmd;
}

std::string MaskSpinner(std::string_view screen) {
  std::string out;
  while (!screen.empty()) {
    text::Rune r = text::DecodeRune(screen);
    // U+2800 to U+28FF is the braille block. One "*" replaces the whole three-byte character, so
    // the column count stays the same.
    if (r.value >= 0x2800 && r.value <= 0x28FF) {
      out += '*';
    } else {
      out.append(screen.substr(0, r.size));
    }
    screen.remove_prefix(r.size);
  }
  return out;
}

}  // namespace hv::termtest
