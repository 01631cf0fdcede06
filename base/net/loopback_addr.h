// TCP addresses on this computer's loopback interfaces, as a URL's
// authority writes them ("127.0.0.1:8080", "[::1]:8080").
#pragma once

#include <sys/socket.h>

#include <string_view>

#include "base/error/error.h"

namespace hv::net {

struct LoopbackAddr {
  sockaddr_storage addr{};  // AF_INET or AF_INET6, with the port
  socklen_t len = 0;
};

// `authority` as an address: an IPv4 literal in 127.0.0.0/8 or "[::1]",
// then ":" and a port from 1 to 65535, or no port for 80. Errors read "bad
// address <authority>", "bad port in <authority>" or "<host> is not a
// loopback address".
Result<LoopbackAddr> ParseLoopback(std::string_view authority);

}  // namespace hv::net
