#pragma once

// A listening TCP socket on one loopback address, for a server that a test runs on a thread of
// its own. Each test program listens on addresses of its own, so tests run in parallel.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace varlow::test {

// The listening descriptor, the caller's to close; throws when the address cannot be had. A
// write to a client that went away must fail, not end the test process, so SIGPIPE is ignored.
inline int listenOn(const char* address, int port = 443, int backlog = 4) {
  signal(SIGPIPE, SIG_IGN);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(static_cast<std::uint16_t>(port));
  if (fd < 0 || inet_pton(AF_INET, address, &where.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 ||
      ::listen(fd, backlog) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error(std::string("test server cannot listen on ") + address + ":" +
                             std::to_string(port));
  }
  return fd;
}

}  // namespace varlow::test
