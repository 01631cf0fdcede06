// Socket addresses for paths of any length (internal to base/net).
#pragma once

#include <sys/un.h>

#include <string>

#include "base/error/error.h"
#include "base/fs/fd.h"

namespace hv::net {

// The address of the socket file at `path`. A path too long for sun_path
// is reached through a descriptor of its folder ("/proc/self/fd/N/name"),
// which must stay open while the address is used; no chdir, so other
// threads are not disturbed.
struct UnixAddr {
  sockaddr_un sa{};
  socklen_t len = 0;
  fs::Fd dir;
};

// The folder and the last element of `path` ("." when there is no slash).
std::pair<std::string, std::string> SplitPath(const std::string& path);

Result<UnixAddr> MakeAddr(const std::string& path);

}  // namespace hv::net
