#include "apps/desktop/agent/internal/keystore/keystore.h"
#include "apps/desktop/agent/internal/keystore/names.h"
#include "base/crypto/crypto.h"
#include "base/fmt/fmt.h"
#include "base/text/text.h"

namespace hv::agentd::keystore {

namespace {

// The exit status of `security` when the item does not exist.
constexpr int kItemNotFound = 44;

// What a run that did not succeed says for "(%v)": the runner's error, or
// the program's exit status.
Error Failed(const Result<proc::Output>& run, std::string_view what) {
  if (!run.has_value()) return Errorf("keystore: keychain %s failed (%v)", what, run.error());
  return Errorf("keystore: keychain %s failed (%v)", what, run->status);
}

}  // namespace

Keychain::Keychain(std::shared_ptr<proc::Runner> runner, std::string tool)
    : runner_(std::move(runner)), tool_(std::move(tool)) {}

Result<proc::Output> Keychain::Run(std::vector<std::string> args, std::string stdIn) {
  proc::Command cmd;
  cmd.program = tool_;
  cmd.args = std::move(args);
  cmd.stdIn = std::move(stdIn);
  return runner_->Run(rt::Background(), cmd);
}

Result<std::string> Keychain::Get(std::string_view name) {
  HV_TRY(detail::CheckName(name));
  auto run = Run({"find-generic-password", "-a", std::string(name), "-s", std::string(kKeychainService), "-w"});
  if (run.has_value() && run->exitCode == kItemNotFound) return ErrNotFound;
  if (!run.has_value() || run->exitCode != 0) return Failed(run, "read");
  return crypto::HexDecode(text::TrimSpace(run->stdOut));
}

Status Keychain::Set(std::string_view name, std::string_view secret) {
  HV_TRY(detail::CheckName(name));
  // The password goes on the standard input only: an argument list is
  // visible to every process of the computer.
  const std::string line = Sprintf("add-generic-password -U -a %s -s %s -l %q -w %s\n", name, kKeychainService,
                                   kKeychainLabel, crypto::HexEncode(secret));
  auto run = Run({"-i"}, line);
  if (!run.has_value() || run->exitCode != 0) return Failed(run, "write");
  // In interactive mode a failed command still exits 0.
  if (run->stdErr.find("error") != std::string::npos) return Error("keystore: keychain write reported an error");
  return Ok();
}

Status Keychain::Delete(std::string_view name) {
  HV_TRY(detail::CheckName(name));
  auto run = Run({"delete-generic-password", "-a", std::string(name), "-s", std::string(kKeychainService)});
  if (run.has_value() && (run->exitCode == 0 || run->exitCode == kItemNotFound)) return Ok();
  return Failed(run, "delete");
}

}  // namespace hv::agentd::keystore
