// The browser extension as havelo-native meets it: the program started
// with the extension's origin, requests written as frames on its standard
// input, answers read from its standard output, and the "profile" role
// signed with the profile's test seed.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "apps/desktop/agent/internal/nativepair/nativepair.h"
#include "base/proc/proc.h"

namespace hv::e2e {

class ExtensionDriver {
 public:
  // "chrome-extension://<id>/" of the built-in extension id.
  static std::string Origin();
  // Starts `program` with `args` (the origin alone when not given).
  static Result<ExtensionDriver> Start(const std::string& program, const std::vector<std::string>& args);
  static Result<ExtensionDriver> Start(const std::string& program) { return Start(program, {Origin()}); }

  // Requests from the driver's profile. Prepare carries a fresh nonce;
  // Pair proves the transcript of `state` with the profile's signature.
  agentd::nativepair::Request Prepare();
  agentd::nativepair::Request Plain(const std::string& kind);
  agentd::nativepair::Request Pair(const agentd::nativepair::PairingState& state);

  Status Send(const agentd::nativepair::Request& req);
  // The next answer's bytes; net::ErrEOF when the host closed its output
  // first, rt::DeadlineExceeded after `timeout`.
  Result<std::string> Receive(std::chrono::nanoseconds timeout = std::chrono::seconds(20));
  // Ends the browser's side of the channel.
  void CloseInput();

  struct End {
    proc::ExitState state;
    std::string stdOut;  // what was not received as an answer
    std::string stdErr;
  };
  // Waits for the program to end and collects the rest of its output.
  Result<End> Wait(std::chrono::nanoseconds timeout = std::chrono::seconds(20));

 private:
  explicit ExtensionDriver(proc::Process p) : process_(std::move(p)) {}
  Result<std::string> ReadExactly(size_t n, rt::SteadyTime deadline);

  proc::Process process_;
  std::string buffered_;
};

}  // namespace hv::e2e
