// winsock2.h before windows.h, which would otherwise bring in the older winsock.h.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <chrono>
#include <climits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/address_walk.hpp"
#include "platform/socket.hpp"
#include "platform/socket_common.hpp"
#include "platform/wide_text.hpp"

// Older MinGW-w64 headers lack it (Windows 7 SP1 and later honour it).
#ifndef WSA_FLAG_NO_HANDLE_INHERIT
#define WSA_FLAG_NO_HANDLE_INHERIT 0x80
#endif

namespace varlow::platform {

static_assert(Socket::kInvalidHandle == static_cast<Socket::NativeHandle>(INVALID_SOCKET));
static_assert(sizeof(Socket::NativeHandle) == sizeof(SOCKET));

namespace {

SOCKET native(Socket::NativeHandle handle) { return static_cast<SOCKET>(handle); }

std::string reason(int err) { return systemMessage(static_cast<unsigned long>(err)); }

// Winsock is started once, on first use, and left running until the process ends: cleaning it
// up from a static destructor could pull it from under a connection that another static still
// closes.
Result<void> startWinsock() {
  static const int started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (started != 0) return fail("dial tcp: cannot start Windows Sockets: " + reason(started));
  return {};
}

// Waits until `s` is ready for `events` (or has an error or hang-up, which the next call then
// reads). Fails with "context deadline exceeded" once the deadline has passed, or with
// "<what>: poll: <reason>".
Result<void> waitFor(SOCKET s, SHORT events, const Deadline& deadline, const std::string& what) {
  for (;;) {
    if (auto left = deadline.check(); !left) return fail(left.error());
    WSAPOLLFD entry{};
    entry.fd = s;
    entry.events = events;
    int ready = WSAPoll(&entry, 1, pollTimeout(deadline));
    if (ready > 0) return {};
    if (ready == SOCKET_ERROR) {
      int err = WSAGetLastError();
      if (err != WSAEINTR) return fail(what + ": poll: " + reason(err));
    }
  }
}

// Waits until one of the non-blocking connects in `attempts` ends, well or badly, or `until`
// passes (nullopt). select() rather than WSAPoll: before Windows 10 2004, WSAPoll never reports a
// connection that fails (it waits out the whole timeout), while select() lists the socket among
// the failed ones. Fails with "<what>: select: <reason>".
Result<std::optional<std::size_t>> waitForConnects(std::span<const SOCKET> attempts,
                                                   const Deadline& until, const std::string& what) {
  for (;;) {
    if (until.expired()) return std::nullopt;
    fd_set writable;
    fd_set failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    for (SOCKET s : attempts) {
      FD_SET(s, &writable);
      FD_SET(s, &failed);
    }
    timeval timeout{};
    timeval* wait = nullptr;
    if (int ms = pollTimeout(until); ms >= 0) {
      timeout.tv_sec = ms / 1000;
      timeout.tv_usec = (ms % 1000) * 1000;
      wait = &timeout;
    }
    int ready = select(0, nullptr, &writable, &failed, wait);  // the first argument is ignored
    if (ready > 0) {
      for (std::size_t i = 0; i < attempts.size(); ++i) {
        if (FD_ISSET(attempts[i], &writable) || FD_ISSET(attempts[i], &failed)) return i;
      }
    }
    if (ready == SOCKET_ERROR) {
      int err = WSAGetLastError();
      if (err != WSAEINTR) return fail(what + ": select: " + reason(err));
    }
  }
}

}  // namespace

Result<Socket> Socket::connect(std::string_view host, std::string_view port,
                               const Deadline& deadline) {
  if (auto left = deadline.check(); !left) return fail(left.error());
  if (auto started = startWinsock(); !started) return fail(started.error());
  // getaddrinfo answers with a Winsock error code; gai_strerror is not thread-safe here.
  auto lookup = lookUpAddresses(host, port, deadline,
                                [](const AddressLookup& answer) { return reason(answer.rc); });
  if (!lookup) return fail(lookup.error());
  return connect(lookup->addresses.get(), deadline);
}

Result<Socket> Socket::connect(const addrinfo* addresses, const Deadline& deadline) {
  if (auto started = startWinsock(); !started) return fail(started.error());
  // Non-blocking connects that raceToConnect begins, waits on together and finishes. A local
  // class, as only Socket may make a Socket from a handle.
  struct System {
    Result<Socket> start(const addrinfo& address) {
      std::string peer = addressText(address.ai_addr, address.ai_addrlen);
      SOCKET s = WSASocketW(address.ai_family, SOCK_STREAM, address.ai_protocol, nullptr, 0,
                            WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
      if (s == INVALID_SOCKET) {
        int err = WSAGetLastError();
        return fail("dial tcp " + peer + ": socket: " + reason(err));
      }
      Socket socket(static_cast<NativeHandle>(s), std::move(peer));  // closes it on failure
      u_long non_blocking = 1;
      if (ioctlsocket(s, FIONBIO, &non_blocking) == SOCKET_ERROR) {
        int err = WSAGetLastError();
        return fail(connectContext(socket) + ": " + reason(err));
      }
      // A TLS record must leave at once rather than wait for the previous one's acknowledgement.
      // Failing to set it costs latency only, so the result is not checked. Winsock never raises
      // a signal for a peer that has gone.
      BOOL one = TRUE;
      setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
      // A connect made at once reads as ready in waitAny, and finish finds no error.
      if (::connect(s, address.ai_addr, static_cast<int>(address.ai_addrlen)) == SOCKET_ERROR) {
        int err = WSAGetLastError();
        if (err != WSAEWOULDBLOCK && err != WSAEINPROGRESS) {
          return fail(connectContext(socket) + ": " + reason(err));
        }
      }
      return socket;
    }

    Result<std::optional<std::size_t>> waitAny(std::span<Socket* const> attempts,
                                               const Deadline& until) {
      std::vector<SOCKET> handles;
      for (const Socket* attempt : attempts) handles.push_back(native(attempt->handle_));
      return waitForConnects(handles, until, connectContext(*attempts[0]));
    }

    Result<Socket> finish(Socket&& attempt) {
      int err = 0;
      int length = sizeof err;
      if (getsockopt(native(attempt.handle_), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err),
                     &length) == SOCKET_ERROR) {
        err = WSAGetLastError();
      }
      if (err != 0) return fail(connectContext(attempt) + ": " + reason(err));
      return std::move(attempt);
    }

    Error timedOut(const Socket& attempt) {
      return Error{connectContext(attempt) + ": " + reason(WSAETIMEDOUT), {}};
    }
  } system;

  return raceToConnect(addresses, deadline, system, "dial tcp: no addresses");
}

Result<std::size_t> Socket::read(std::span<std::uint8_t> buffer, const Deadline& deadline) {
  if (!isOpen()) return fail("read tcp: the connection is closed");
  if (buffer.empty()) return 0;
  const int size = buffer.size() > INT_MAX ? INT_MAX : static_cast<int>(buffer.size());
  for (;;) {
    if (auto left = deadline.check(); !left) return fail(left.error());
    int n = recv(native(handle_), reinterpret_cast<char*>(buffer.data()), size, 0);
    if (n != SOCKET_ERROR) return static_cast<std::size_t>(n);
    int err = WSAGetLastError();
    if (err == WSAEINTR) continue;
    if (err != WSAEWOULDBLOCK) return fail("read tcp " + peer_ + ": " + reason(err));
    if (auto ready = waitFor(native(handle_), POLLRDNORM, deadline, "read tcp " + peer_); !ready) {
      return fail(ready.error());
    }
  }
}

Result<std::size_t> Socket::write(std::span<const std::uint8_t> data, const Deadline& deadline) {
  if (!isOpen()) return fail("write tcp: the connection is closed");
  if (data.empty()) return 0;
  const int size = data.size() > INT_MAX ? INT_MAX : static_cast<int>(data.size());
  for (;;) {
    if (auto left = deadline.check(); !left) return fail(left.error());
    int n = send(native(handle_), reinterpret_cast<const char*>(data.data()), size, 0);
    if (n != SOCKET_ERROR) return static_cast<std::size_t>(n);
    int err = WSAGetLastError();
    if (err == WSAEINTR) continue;
    if (err != WSAEWOULDBLOCK) return fail("write tcp " + peer_ + ": " + reason(err));
    if (auto ready = waitFor(native(handle_), POLLWRNORM, deadline, "write tcp " + peer_); !ready) {
      return fail(ready.error());
    }
  }
}

void Socket::close() {
  if (isOpen()) closesocket(native(std::exchange(handle_, kInvalidHandle)));
  peer_.clear();
}

}  // namespace varlow::platform
