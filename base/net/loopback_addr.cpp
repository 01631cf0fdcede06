/*
 * Turns authority text into a socket address with no name lookup. The text is split into host and
 * port, the port is checked first, then the host is tried as an IPv4 and next as an IPv6 literal.
 * Only numeric literals parse, so "localhost" is refused.
 */
#include "base/net/loopback_addr.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <optional>
#include <string>

namespace hv::net {

namespace {

std::optional<int> ParsePort(std::string_view s) {
  if (s.empty()) return 80;
  int port = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), port);
  // Parsing stops at the first non-digit, so the end check refuses "80a"; a number too big for int
  // fails through ec.
  if (ec != std::errc() || end != s.data() + s.size() || port < 1 || port > 65535 || s[0] == '+') {
    return std::nullopt;
  }
  return port;
}

}  // namespace

Result<LoopbackAddr> ParseLoopback(std::string_view authority) {
  std::string_view host = authority;
  std::string_view port;
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return New("bad address " + std::string(authority));
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return New("bad address " + std::string(authority));
    port = rest.empty() ? rest : rest.substr(1);
    host = host.substr(1, close - 1);
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    // Splitting at the last colon makes a bare "::1" host ":" and port "1", which is refused
    // below: IPv6 needs its brackets.
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  const std::optional<int> portNum = ParsePort(port);
  if (!portNum) return New("bad port in " + std::string(authority));

  LoopbackAddr a;
  const std::string hostText(host);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a.addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.addr);
  if (::inet_pton(AF_INET, hostText.c_str(), &v4->sin_addr) == 1) {
    if ((ntohl(v4->sin_addr.s_addr) >> 24) != 127) return New(hostText + " is not a loopback address");
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(*portNum));
    a.len = sizeof(sockaddr_in);
    return a;
  }
  if (::inet_pton(AF_INET6, hostText.c_str(), &v6->sin6_addr) == 1) {
    if (!IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr)) return New(hostText + " is not a loopback address");
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(*portNum));
    a.len = sizeof(sockaddr_in6);
    return a;
  }
  return New(hostText + " is not a loopback address");
}

}  // namespace hv::net
