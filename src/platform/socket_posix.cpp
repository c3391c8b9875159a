#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/address_walk.hpp"
#include "platform/socket.hpp"
#include "platform/socket_common.hpp"

// Linux has no SO_NOSIGPIPE and the BSDs lack MSG_NOSIGNAL before recent releases: use
// whichever the system has, so that a peer that has gone never kills the process.
#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0
#endif

namespace varlow::platform {
namespace {

std::string reason(int err) { return std::system_category().message(err); }

// Waits until `fd` is ready for `events` (or has an error or hang-up to report, which the next
// call then reads). Fails with "context deadline exceeded" once the deadline has passed, or
// with "<what>: poll: <reason>".
Result<void> waitFor(int fd, short events, const Deadline& deadline, const std::string& what) {
  for (;;) {
    if (auto left = deadline.check(); !left) return fail(left.error());
    pollfd entry{fd, events, 0};
    int ready = ::poll(&entry, 1, pollTimeout(deadline));
    if (ready > 0) return {};
    if (ready < 0 && errno != EINTR) {
      int err = errno;
      return fail(what + ": poll: " + reason(err));
    }
  }
}

int openStreamSocket(int family, int protocol) {
#if defined(SOCK_NONBLOCK) && defined(SOCK_CLOEXEC)
  return ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
#else
  int fd = ::socket(family, SOCK_STREAM, protocol);
  if (fd >= 0 && (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 ||
                  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0)) {
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
#endif
}

}  // namespace

Result<Socket> Socket::connect(std::string_view host, std::string_view port,
                               const Deadline& deadline) {
  auto lookup = lookUpAddresses(host, port, deadline, [](const AddressLookup& answer) {
    return answer.rc == EAI_SYSTEM ? reason(answer.err) : std::string(::gai_strerror(answer.rc));
  });
  if (!lookup) return fail(lookup.error());
  return connect(lookup->addresses.get(), deadline);
}

Result<Socket> Socket::connect(const addrinfo* addresses, const Deadline& deadline) {
  // Non-blocking connects that raceToConnect begins, waits on together and finishes. A local
  // class, as only Socket may make a Socket from a descriptor.
  struct System {
    Result<Socket> start(const addrinfo& address) {
      std::string peer = addressText(address.ai_addr, address.ai_addrlen);
      int fd = openStreamSocket(address.ai_family, address.ai_protocol);
      if (fd < 0) {
        int err = errno;
        return fail("dial tcp " + peer + ": socket: " + reason(err));
      }
      Socket socket(fd, std::move(peer));  // closes the descriptor on every failure below
      // A TLS record must leave at once rather than wait for the previous one's acknowledgement.
      // Failing to set it costs latency only, so the result is not checked.
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
#ifdef SO_NOSIGPIPE
      ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
      // A connect made at once reads as ready in waitAny, and finish finds no error.
      if (::connect(fd, address.ai_addr, address.ai_addrlen) != 0) {
        // EINTR leaves the connection going on in the background, like EINPROGRESS.
        int err = errno;
        if (err != EINPROGRESS && err != EINTR)
          return fail(connectContext(socket) + ": " + reason(err));
      }
      return socket;
    }

    Result<std::optional<std::size_t>> waitAny(std::span<Socket* const> attempts,
                                               const Deadline& until) {
      std::vector<pollfd> entries(attempts.size());
      for (;;) {
        if (until.expired()) return std::nullopt;
        for (std::size_t i = 0; i < entries.size(); ++i) {
          entries[i] = {attempts[i]->handle_, POLLOUT, 0};
        }
        int ready = ::poll(entries.data(), entries.size(), pollTimeout(until));
        if (ready > 0) {
          for (std::size_t i = 0; i < entries.size(); ++i) {
            if (entries[i].revents != 0) return i;
          }
        }
        if (ready < 0 && errno != EINTR) {
          int err = errno;
          return fail(connectContext(*attempts[0]) + ": poll: " + reason(err));
        }
      }
    }

    Result<Socket> finish(Socket&& attempt) {
      int err = 0;
      socklen_t length = sizeof err;
      if (::getsockopt(attempt.handle_, SOL_SOCKET, SO_ERROR, &err, &length) != 0) err = errno;
      if (err != 0) return fail(connectContext(attempt) + ": " + reason(err));
      return std::move(attempt);
    }

    Error timedOut(const Socket& attempt) {
      return Error{connectContext(attempt) + ": " + reason(ETIMEDOUT), {}};
    }
  } system;

  return raceToConnect(addresses, deadline, system, "dial tcp: no addresses");
}

Result<std::size_t> Socket::read(std::span<std::uint8_t> buffer, const Deadline& deadline) {
  if (!isOpen()) return fail("read tcp: the connection is closed");
  if (buffer.empty()) return 0;
  for (;;) {
    if (auto left = deadline.check(); !left) return fail(left.error());
    ssize_t n = ::recv(handle_, buffer.data(), buffer.size(), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) return fail("read tcp " + peer_ + ": " + reason(err));
    if (auto ready = waitFor(handle_, POLLIN, deadline, "read tcp " + peer_); !ready) {
      return fail(ready.error());
    }
  }
}

Result<std::size_t> Socket::write(std::span<const std::uint8_t> data, const Deadline& deadline) {
  if (!isOpen()) return fail("write tcp: the connection is closed");
  if (data.empty()) return 0;
  for (;;) {
    if (auto left = deadline.check(); !left) return fail(left.error());
    ssize_t n = ::send(handle_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) {
      return fail("write tcp " + peer_ + ": " + reason(err));
    }
    if (auto ready = waitFor(handle_, POLLOUT, deadline, "write tcp " + peer_); !ready) {
      return fail(ready.error());
    }
  }
}

void Socket::close() {
  // Not retried on EINTR: Linux releases the descriptor whatever close reports, and a retry
  // could close one that another thread has just been given.
  if (isOpen()) ::close(std::exchange(handle_, kInvalidHandle));
  peer_.clear();
}

}  // namespace varlow::platform
