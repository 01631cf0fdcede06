// fake-client-api: the client-API double as a program for end-to-end tests.
// Prints its URL as the only line of standard output once it accepts
// requests and serves until SIGINT or SIGTERM.
#include <csignal>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>

#include "base/flag/flag.h"
#include "base/rt/signals.h"
#include "testing/fake-client-api/fake_client_api.h"
#include "testing/fake-service/test_pki.h"

namespace {

using hv::testing::FakeClientAPI;

// Errors go to standard error because standard output carries the URL alone. The 1 becomes the
// exit status of main.
int Fail(const std::string& message) {
  std::cerr << "fake-client-api: " << message << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // A thread inherits the signal mask of its creator, so this must come before Start launches the
  // server thread. Otherwise SIGINT or SIGTERM could be delivered there instead of ending the wait
  // below.
  if (auto st = hv::rt::BlockSignals({SIGINT, SIGTERM}); !st) return Fail(st.error().Message());
  hv::rt::IgnoreSIGPIPE();

  FakeClientAPI::Options options;
  hv::flag::FlagSet flags("fake-client-api", hv::flag::ErrorHandling::ExitOnError);
  std::string script, caOut;
  bool tls = false;
  flags.StringVar(&options.apiKey, "key", options.apiKey, "the API `key` accepted as bearer token");
  flags.StringVar(&options.orgId, "org", options.orgId, "the organization's `id`");
  flags.BoolVar(&tls, "tls", false, "serve HTTPS with a throwaway certificate authority");
  flags.StringVar(&caOut, "ca-out", "", "with -tls, copy the authority's certificate to this `file`");
  flags.StringVar(&script, "script", "", "apply this script `file` before serving");
  (void)flags.Parse(std::vector<std::string>(argv + 1, argv + argc));

  // Kept at function scope, not inside the if, because options carries paths to the files it made.
  // The api is declared later and so is destroyed first.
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

  FakeClientAPI api(options);
  // Applied before Start, so that the very first request already meets the scripted state.
  if (!script.empty()) {
    std::ifstream in(script, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in) return Fail("cannot read " + script);
    if (auto st = api.ApplyScript(text.str()); !st) return Fail(st.error().Message());
  }
  auto signalled = hv::rt::NotifyContext(hv::rt::Background(), {SIGINT, SIGTERM});
  if (!signalled) return Fail(signalled.error().Message());
  if (auto st = api.Start(); !st) return Fail(st.error().Message());
  // The flush of endl matters: into a pipe the line would otherwise sit in the buffer while main
  // waits, and the reader would never learn the port.
  std::cout << api.URL() << std::endl;

  signalled->first->Wait();
  api.Stop();
  return 0;
}
