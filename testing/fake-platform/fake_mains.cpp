// The two login-item programs built over the scripted platform, for tests:
// HV_FAKE_PLATFORM names the script (a JSON FakePlatformScript).
#include <cstdlib>
#include <iostream>

#include "apps/desktop/loginkeeper/internal/keeper/keeper.h"
#include "apps/desktop/remote-helper/internal/remote/remote.h"
#include "base/fs/dirs.h"
#include "base/fs/fs.h"
#include "testing/fake-platform/fake_platform.h"

namespace {

hv::testing::FakePlatformScript LoadScript() {
  const char* path = std::getenv("HV_FAKE_PLATFORM");
  if (path == nullptr) return {};
  auto text = hv::fs::ReadFile(path);
  if (!text) {
    std::cerr << "fake platform: " << text.error().Message() << "\n";
    std::exit(99);
  }
  auto script = hv::json::Decode<hv::testing::FakePlatformScript>(*text, hv::json::Strict());
  if (!script) {
    std::cerr << "fake platform: " << script.error().Message() << "\n";
    std::exit(99);
  }
  return *script;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  hv::testing::FakePlatform fake(LoadScript());
#if defined(HV_FAKE_LOGINKEEPER)
  hv::desktop::keeper::Options opts;
  opts.home = hv::fs::HomeDir().value_or("");
  return hv::desktop::keeper::Run(args, fake.Get(), opts, std::cout, std::cerr);
#else
  return hv::desktop::remote::Run(args, fake.Get(), std::cout, std::cerr);
#endif
}
