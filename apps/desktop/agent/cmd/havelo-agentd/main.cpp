// havelo-agentd: the per-user desktop daemon and its command line.
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "apps/desktop/agent/cmd/havelo-agentd/app.h"
#include "base/fs/fd.h"
#include "base/rt/signals.h"

namespace {

void WriteTo(int fd, std::string_view text) { (void)hv::fs::WriteAll(fd, text, ""); }

}  // namespace

int main(int argc, char** argv) {
  hv::rt::IgnoreSIGPIPE();
  std::vector<std::string> args(argv + 1, argv + argc);
  // The daemon takes its signals on the signal thread; they are blocked
  // and held here, before any thread starts, until run takes them in, so
  // that neither a request to stop nor an uninstall hint that arrives
  // during start-up ends the process by its default action.
  if (!args.empty() && args.front() == "run") {
    const std::vector<int> handled = {SIGINT, SIGTERM, SIGUSR1};
    if (auto st = hv::rt::BlockSignals(handled, handled); !st) {
      WriteTo(STDERR_FILENO, "havelo-agentd: " + st.error().Message() + "\n");
      return 1;
    }
  }
  hv::agentd::cmd::IO io;
  io.out = [](std::string_view s) { WriteTo(STDOUT_FILENO, s); };
  io.err = [](std::string_view s) { WriteTo(STDERR_FILENO, s); };
  return hv::agentd::cmd::Main(std::move(args), std::move(io));
}
