// Feeds arbitrary output of `havelo-machine status --json` to the daemon's
// reading of it; the first byte's low bit says whether the run failed, in
// which case the output is read as the program's error document. A status
// read must write back to itself; a failure must name the command and,
// when the document held a message, carry it. A crash, a hang or a broken
// rule is a finding.
#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/desktop/agent/internal/machine/machine.h"
#include "base/json/record.h"
#include "base/rt/thread.h"

namespace {

using namespace hv::agentd::machine;

void Require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool failed = (data[0] & 1) != 0;
  const std::string out(reinterpret_cast<const char*>(data) + 1, size - 1);
  Agent agent;
  // Any entry that is no folder counts as installed.
  agent.Binary = "/proc/self/exe";
  agent.Exec = [&](const hv::rt::ContextPtr&, std::string_view, const std::string&,
                   const std::vector<std::string>&) {
    return ExecOutput{out, "", failed ? 2 : 0, std::nullopt};
  };
  // On a thread with a daemon thread's stack, so that reading output too
  // deep for it is a finding and not hidden by the main thread's stack.
  hv::Result<MachineStatus> status = hv::Errorf("machine: status: not read");
  pthread_t thread;
  Require(hv::rt::StartThread(
              "status", [&] { status = agent.StatusReport(hv::rt::Background()); }, &thread)
              .has_value());
  Require(::pthread_join(thread, nullptr) == 0);
  if (!status) {
    Require(status.error().Message().starts_with("machine: status"));
    if (const auto* cli = hv::As<CLIError>(status.error()))
      Require(cli->cmd == "status" && !cli->message.empty());
    return 0;
  }
  Require(!failed);
  const std::string text = hv::json::Encode(*status);
  auto back = hv::json::Decode<MachineStatus>(text, hv::json::Lenient());
  Require(back.has_value() && hv::json::Encode(*back) == text);
  return 0;
}
