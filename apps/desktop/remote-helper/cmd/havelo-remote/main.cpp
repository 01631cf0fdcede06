// Havelo Remote: the login-item helper of the desktop installation.
#include <iostream>

#include "apps/desktop/remote-helper/internal/remote/remote.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return hv::desktop::remote::Run(args, hv::desktop::platform::SystemPlatform(), std::cout, std::cerr);
}
