// The entry point of every command: the command table and the usage line.
#include "apps/desktop/agent/cmd/havelo-agentd/app.h"
#include "base/cmdline/cmdline.h"
#include "wire/agentd/person.h"

namespace hv::agentd::cmd {

namespace {

using cmdline::Args;
using Word = cmdline::Word<CommandFn>;

int CmdStatus(const Invocation& inv) { return CmdIPC(inv, wire::agentd::kStatus); }
int Pause(const Invocation& inv) { return CmdIPC(inv, wire::agentd::kPause); }
int Resume(const Invocation& inv) { return CmdIPC(inv, wire::agentd::kResume); }
int StopLease(const Invocation& inv) { return CmdIPC(inv, wire::agentd::kStopLease); }
int Remove(const Invocation& inv) { return CmdIPC(inv, wire::agentd::kUnpair); }
// Reserved: a name no caller may use for anything yet.
int Reserved(const Invocation&) { return kExitUsage; }

// Every command the program knows, in the order of the usage line; names
// match exactly.
constexpr Word kWords[] = {
    {"run", "run", "", Args::Rest, CmdRun},
    {"supervise", "supervise", "", Args::Rest, CmdSupervise},
    {"status", "status", "", Args::Ignored, CmdStatus},
    {"pause", "pause", "", Args::Ignored, Pause},
    {"resume", "resume", "", Args::Ignored, Resume},
    {"stop-lease", "stop-lease", "", Args::Ignored, StopLease},
    {"remove", "remove", "", Args::Ignored, Remove},
    {"service", "service install|service uninstall", "", Args::SubCommand, CmdService},
    {"uninstall", "uninstall [--purge]", "--purge", Args::Rest, CmdUninstall},
    {"startup", "", "", Args::Rest, CmdStartup},
    {"paths", "paths", "", Args::Ignored, CmdPaths},
    {"methods", "methods", "", Args::Ignored, CmdMethods},
    {"version", "version", "", Args::Ignored, CmdVersion},
    {"_purge-files", "", "", Args::Ignored, Reserved},
};

}  // namespace

std::string_view UsageLine() {
  static const std::string line = "usage: havelo-agentd " + cmdline::Table(kWords).JoinUsage("|");
  return line;
}

int Usage(const IO& io) {
  io.err(std::string(UsageLine()) + "\n");
  return kExitUsage;
}

int Main(std::vector<std::string> args, IO io) {
  auto picked = cmdline::Table(kWords).Pick(args);
  if (picked.miss != cmdline::Miss::None) return Usage(io);
  Invocation inv;
  inv.args = std::move(picked.args);
  inv.io = std::move(io);
  return picked.row->run(inv);
}

}  // namespace hv::agentd::cmd
