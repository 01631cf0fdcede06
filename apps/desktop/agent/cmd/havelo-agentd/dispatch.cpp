// The entry point of every command: the command table and the usage line.
#include "apps/desktop/agent/cmd/havelo-agentd/app.h"

namespace hv::agentd::cmd {

namespace {

constexpr std::string_view kUsage =
    "usage: havelo-agentd run|supervise|status|pause|resume|stop-lease|remove|service install|service "
    "uninstall|uninstall [--purge]|paths|methods|version";

// What a command gets of the arguments after its name.
enum class Args {
  Rest,        // all of them
  SubCommand,  // a sub-command (required) and what follows it
  Ignored,     // none
};

struct Word {
  std::string_view name;
  Args args;
  CommandFn run;
};

int Status(const Invocation& inv) { return CmdIPC(inv, "status"); }
int Pause(const Invocation& inv) { return CmdIPC(inv, "pause"); }
int Resume(const Invocation& inv) { return CmdIPC(inv, "resume"); }
int StopLease(const Invocation& inv) { return CmdIPC(inv, "stopLease"); }
int Remove(const Invocation& inv) { return CmdIPC(inv, "unpair"); }
// Reserved: a name no caller may use for anything yet.
int Reserved(const Invocation&) { return kExitUsage; }

// Every command the program knows; names match exactly.
constexpr Word kWords[] = {
    {"run", Args::Rest, CmdRun},
    {"supervise", Args::Rest, CmdSupervise},
    {"status", Args::Ignored, Status},
    {"pause", Args::Ignored, Pause},
    {"resume", Args::Ignored, Resume},
    {"stop-lease", Args::Ignored, StopLease},
    {"remove", Args::Ignored, Remove},
    {"service", Args::SubCommand, CmdService},
    {"uninstall", Args::Rest, CmdUninstall},
    {"startup", Args::Rest, CmdStartup},
    {"paths", Args::Ignored, CmdPaths},
    {"methods", Args::Ignored, CmdMethods},
    {"version", Args::Ignored, CmdVersion},
    {"_purge-files", Args::Ignored, Reserved},
};

const Word* Find(std::string_view name) {
  for (const Word& w : kWords) {
    if (w.name == name) return &w;
  }
  return nullptr;
}

}  // namespace

std::string_view UsageLine() { return kUsage; }

int Usage(const IO& io) {
  io.err(std::string(kUsage) + "\n");
  return kExitUsage;
}

int Main(std::vector<std::string> args, IO io) {
  if (args.empty()) return Usage(io);
  const Word* w = Find(args.front());
  if (w == nullptr) return Usage(io);
  Invocation inv;
  inv.io = std::move(io);
  switch (w->args) {
    case Args::Rest:
      inv.args.assign(args.begin() + 1, args.end());
      break;
    case Args::SubCommand:
      if (args.size() < 2) return Usage(inv.io);
      inv.args.assign(args.begin() + 1, args.end());
      break;
    case Args::Ignored:
      break;
  }
  return w->run(inv);
}

}  // namespace hv::agentd::cmd
