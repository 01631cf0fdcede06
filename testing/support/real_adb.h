// For tests of the installed adb: a loopback port of its own for the adb
// server, and that server stopped when the test ends. Header only; never
// used by a program.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace hv::testsupport {

class RealAdb {
 public:
  static constexpr const char* kPath = "/usr/bin/adb";
  static bool Installed() { return ::access(kPath, X_OK) == 0; }

  RealAdb() : port_(FreePort()) {}
  // The server adb starts outlives the command that started it.
  ~RealAdb() {
    if (port_ == 0) return;
    const std::string cmd = std::string(kPath) + " -P " + std::to_string(port_) + " kill-server >/dev/null 2>&1";
    (void)std::system(cmd.c_str());
  }
  RealAdb(const RealAdb&) = delete;
  RealAdb& operator=(const RealAdb&) = delete;

  // 0 when no free port was found.
  int Port() const { return port_; }

 private:
  // A loopback TCP port nobody listens on now.
  static int FreePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port = ntohs(addr.sin_port);
    }
    ::close(fd);
    return port;
  }

  int port_;
};

}  // namespace hv::testsupport
