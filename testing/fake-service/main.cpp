// fake-service: the machine-agent API double as a program for end-to-end
// tests and demos. Prints its URL on the first line of standard output
// once it accepts requests and serves until SIGINT or SIGTERM.
#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>

#include "base/flag/flag.h"
#include "base/rt/signals.h"
#include "testing/fake-service/fake_service.h"
#include "testing/fake-service/test_pki.h"

namespace {

using hv::testing::FakeService;

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

int Fail(const std::string& message) {
  std::cerr << "fake-service: " << message << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Memory freed by ForgetOutput stays mapped for the next command's
  // output: a double that gave it back would fault in fresh pages for every
  // body it keeps, and its cost would hide the agent's.
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 1 << 30);
  if (auto st = hv::rt::BlockSignals({SIGINT, SIGTERM}); !st) return Fail(st.error().Message());
  hv::rt::IgnoreSIGPIPE();

  hv::flag::FlagSet flags("fake-service", hv::flag::ErrorHandling::ExitOnError);
  std::string script, record, caOut;
  bool tls = false;
  std::chrono::nanoseconds tolerance = std::chrono::minutes(5), grace = std::chrono::minutes(1);
  flags.StringVar(&script, "script", "", "apply this script `file` before serving");
  flags.StringVar(&record, "record", "", "write every request as a JSON line to this `file` on exit");
  flags.BoolVar(&tls, "tls", false, "serve HTTPS with a throwaway certificate authority");
  flags.StringVar(&caOut, "ca-out", "", "with -tls, copy the authority's certificate to this `file`");
  flags.DurationVar(&tolerance, "tolerance", tolerance, "how far request timestamps may stray");
  flags.DurationVar(&grace, "grace", grace, "how long a token stays valid after a rotation");
  (void)flags.Parse(std::vector<std::string>(argv + 1, argv + argc));

  FakeService::Options options;
  options.clockTolerance = std::chrono::duration_cast<std::chrono::milliseconds>(tolerance);
  options.tokenGrace = std::chrono::duration_cast<std::chrono::milliseconds>(grace);
  std::optional<hv::testing::TestPKI> pki;
  if (tls) {
    auto made = hv::testing::TestPKI::Create();
    if (!made) return Fail(made.error().Message());
    pki.emplace(std::move(*made));
    options.certFile = pki->CertFile();
    options.keyFile = pki->KeyFile();
    if (!caOut.empty()) {
      if (auto st = pki->CopyCA(caOut); !st) return Fail(st.error().Message());
    }
  }

  FakeService service(options);
  if (!script.empty()) {
    auto text = ReadFile(script);
    if (!text) return Fail("cannot read " + script);
    if (auto st = service.ApplyScript(*text); !st) return Fail(st.error().Message());
  }
  auto signalled = hv::rt::NotifyContext(hv::rt::Background(), {SIGINT, SIGTERM});
  if (!signalled) return Fail(signalled.error().Message());
  if (auto st = service.Start(); !st) return Fail(st.error().Message());
  std::cout << service.URL() << std::endl;

  signalled->first->Wait();
  service.Stop();
  if (!record.empty()) {
    std::ofstream out(record, std::ios::binary | std::ios::trunc);
    out << service.RequestsJSONL();
    if (!out) return Fail("cannot write " + record);
  }
  return 0;
}
