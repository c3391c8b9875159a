#pragma once

// What the POSIX and Windows sockets share. For socket_posix.cpp and socket_win32.cpp alone,
// each of which includes its system's socket headers (getaddrinfo, getnameinfo, addrinfo)
// before this one.

#include <cerrno>
#include <chrono>
#include <climits>
#include <string>
#include <string_view>

#include "base/c_ptr.hpp"
#include "base/deadline.hpp"
#include "base/error.hpp"
#include "platform/detached_call.hpp"
#include "platform/socket.hpp"

namespace varlow::platform {

// Milliseconds for poll: -1 without a limit, else the time left rounded up, so that a wait that
// ends early for rounding is followed by one more rather than by a spin.
inline int pollTimeout(const Deadline& deadline) {
  auto left = deadline.remaining();
  if (!left) return -1;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(*left).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// "127.0.0.2:443" or "[::1]:443".
template <class SocketAddress, class Length>
std::string addressText(const SocketAddress* address, Length length) {
  char host[NI_MAXHOST];
  char service[NI_MAXSERV];
  if (getnameinfo(address, static_cast<socklen_t>(length), host, sizeof host, service,
                  sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "an unprintable address";
  }
  if (address->sa_family == AF_INET6) return "[" + std::string(host) + "]:" + service;
  return std::string(host) + ":" + service;
}

// The start of the errors of a connect to `attempt`'s address: "dial tcp <address>: connect".
inline std::string connectContext(const Socket& attempt) {
  return "dial tcp " + attempt.peer() + ": connect";
}

// What getaddrinfo answered: its code (0 for success), errno as it stood after the call (the
// cause of EAI_SYSTEM on POSIX), and the addresses, freed when the answer ends.
struct AddressLookup {
  int rc = 0;
  int err = 0;
  CPtr<addrinfo, freeaddrinfo> addresses;
};

// Resolves `host` and `port` (a number or a service name) for TCP over IPv4 or IPv6. An address
// literal with a numeric port needs no name server and is answered at once. Anything else goes
// to the system resolver, which knows nothing of the deadline and may wait for slow name servers
// far past it, so it runs where the request can walk away from it (callWithin). Errors:
// "context deadline exceeded" before and after the lookup, a NUL in the host or port, and "dial
// tcp: lookup <host> port <port>: <why(answer)>" or ": no addresses".
template <class Why>
Result<AddressLookup> lookUpAddresses(std::string_view host, std::string_view port,
                                      const Deadline& deadline, Why why) {
  if (auto left = deadline.check(); !left) return fail(left.error());
  if (host.find('\0') != std::string_view::npos || port.find('\0') != std::string_view::npos) {
    return fail("dial tcp: lookup: the host or port contains a NUL character",
                ErrorCode::kDnsFailed);
  }
  const std::string host_text(host);
  const std::string port_text(port);
  auto resolve = [host_text, port_text](int flags) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = flags;
    addrinfo* found = nullptr;
    AddressLookup answer;
    answer.rc = getaddrinfo(host_text.c_str(), port_text.c_str(), &hints, &found);
    answer.err = errno;
    answer.addresses.reset(found);
    return answer;
  };
  Result<AddressLookup> lookup = resolve(AI_NUMERICHOST | AI_NUMERICSERV);
  if (lookup->rc != 0) lookup = callWithin(deadline, [resolve] { return resolve(0); });
  if (!lookup) return fail(lookup.error());
  const std::string where = "dial tcp: lookup " + host_text + " port " + port_text + ": ";
  if (lookup->rc != 0) return fail(where + why(*lookup), ErrorCode::kDnsFailed);
  if (!lookup->addresses) return fail(where + "no addresses", ErrorCode::kDnsFailed);
  // The answer may have come just as time ran out; a connection made after it would be no use.
  if (auto left = deadline.check(); !left) return fail(left.error());
  return lookup;
}

}  // namespace varlow::platform
