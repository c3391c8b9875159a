#pragma once

// Plain TCP sockets for the servers that tests run on threads of their own, on Linux and on
// Windows alike: a listening socket on one loopback address, accept, blocking reads and writes,
// close. Each test program listens on addresses of its own, so tests run in parallel.
//
//   test::TestSocket listener = test::listenOn("127.0.0.41");
//   test::TestSocket peer = test::acceptOn(listener);
//   SSL_set_fd(ssl, test::sslFd(peer));
//   test::closeSocket(peer);

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN  // no wincrypt.h: its X509_NAME and others clash with OpenSSL's
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace varlow::test {

#ifdef _WIN32
using TestSocket = SOCKET;
inline constexpr TestSocket kNoSocket = INVALID_SOCKET;
#else
using TestSocket = int;
inline constexpr TestSocket kNoSocket = -1;
#endif

// Once per process: Winsock started on Windows; elsewhere SIGPIPE ignored, so that a write to a
// client that went away fails rather than ending the test process.
inline void startSockets() {
#ifdef _WIN32
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) throw std::runtime_error("cannot start Windows Sockets");
#else
  signal(SIGPIPE, SIG_IGN);
#endif
}

inline void closeSocket(TestSocket s) {
  if (s == kNoSocket) return;
#ifdef _WIN32
  ::closesocket(s);
#else
  ::close(s);
#endif
}

// A socket bound to `address`:`port` (0: the system picks), listening unless asked not to; the
// caller's to close. Throws when the address cannot be had.
inline TestSocket bindOn(const char* address, int port, bool listening, int backlog = 4) {
  startSockets();
  const TestSocket s = ::socket(AF_INET, SOCK_STREAM, 0);
#ifndef _WIN32
  // A port left in TIME_WAIT by the previous test may be taken again. (Windows' SO_REUSEADDR
  // would let two listeners share the port instead.)
  int one = 1;
  if (s != kNoSocket) setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
#endif
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(static_cast<std::uint16_t>(port));
  if (s == kNoSocket || inet_pton(AF_INET, address, &where.sin_addr) != 1 ||
      ::bind(s, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 ||
      (listening && ::listen(s, backlog) != 0)) {
    closeSocket(s);
    throw std::runtime_error(std::string("test server cannot listen on ") + address + ":" +
                             std::to_string(port));
  }
  return s;
}

inline TestSocket listenOn(const char* address, int port = 443, int backlog = 4) {
  return bindOn(address, port, /*listening=*/true, backlog);
}

// The port a bound socket has.
inline int portOf(TestSocket s) {
  sockaddr_in where{};
  socklen_t length = sizeof where;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&where), &length) != 0) return -1;
  return ntohs(where.sin_port);
}

// The next connection, blocking; kNoSocket once the listener is closed.
inline TestSocket acceptOn(TestSocket listener) { return ::accept(listener, nullptr, nullptr); }

// What SSL_set_fd takes (OpenSSL turns it back into a SOCKET on Windows).
inline int sslFd(TestSocket s) { return static_cast<int>(s); }

// Blocking reads and writes: bytes moved, 0 at the end of the stream, negative on an error.
inline long readSome(TestSocket s, void* buffer, std::size_t size) {
  return static_cast<long>(::recv(s, static_cast<char*>(buffer), static_cast<int>(size), 0));
}
inline long writeSome(TestSocket s, const void* data, std::size_t size) {
  return static_cast<long>(::send(s, static_cast<const char*>(data), static_cast<int>(size), 0));
}
inline bool writeAll(TestSocket s, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    long n = writeSome(s, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace varlow::test
