// loginkeeper: registers Havelo Remote as the installation's login item.
#include <iostream>

#include "apps/desktop/loginkeeper/internal/keeper/keeper.h"
#include "base/fs/dirs.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  hv::desktop::keeper::Options opts;
  opts.home = hv::fs::HomeDir().value_or("");
  return hv::desktop::keeper::Run(args, hv::desktop::platform::SystemPlatform(), opts, std::cout,
                                  std::cerr);
}
