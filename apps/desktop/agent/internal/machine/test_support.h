// For the package's tests: an Agent driving the fake havelo-machine of
// testing/fakes/bin in a fresh state directory, and what the fake recorded.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "apps/desktop/agent/internal/machine/machine.h"
#include "base/crypto/crypto.h"
#include "base/json/record.h"
#include "testing/support/temp_dir.h"

namespace hv::agentd::machine::test {

inline const std::string kFakeMachine = std::string(HV_FAKES_BIN) + "/havelo-machine";

// One run as the fake recorded it.
struct Call {
  std::vector<std::string> argv;  // after the program
  std::string stdinHex;
  std::map<std::string, std::string> env;  // HAVELO_* and HV_* entries
  int64_t pid = 0;

  std::string StdIn() const { return crypto::HexDecode(stdinHex).value(); }

  static constexpr auto JsonFields() {
    return json::Fields(json::F("argv", &Call::argv), json::F("stdin", &Call::stdinHex),
                           json::F("env", &Call::env), json::F("pid", &Call::pid));
  }
};

class FakeMachine {
 public:
  FakeMachine() : agent(New(kFakeMachine, dir_.Path())) {}

  const std::string& StateDir() const { return dir_.Path(); }
  // What the fake answers, per command word (see the fake's header).
  void Script(const std::string& json) const { std::ofstream(dir_.Join("script.json")) << json; }
  // Creates <state>/<name>, which a run scripted with "until" waits for.
  void Release(const std::string& name) const { std::ofstream(dir_.Join(name)) << ""; }
  bool Exists(const std::string& name) const { return std::ifstream(dir_.Join(name)).good(); }

  std::vector<Call> Calls() const {
    std::vector<Call> calls;
    std::ifstream in(dir_.Join("calls.jsonl"));
    for (std::string line; std::getline(in, line);) calls.push_back(json::Decode<Call>(line).value());
    return calls;
  }

  // Waits (up to a generous limit) until `cond` holds.
  template <class Cond>
  static bool Eventually(Cond cond, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

 private:
  testsupport::TempDir dir_{"hv-machine"};

 public:
  std::shared_ptr<Agent> agent;
};

}  // namespace hv::agentd::machine::test
