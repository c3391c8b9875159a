#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/deadline.hpp"
#include "base/error.hpp"

// The system's resolver answer (netdb.h, ws2tcpip.h), which tests may also build by hand.
struct addrinfo;

namespace varlow::platform {

// One TCP connection whose every wait is bounded by a Deadline: BSD sockets on POSIX, Winsock on
// Windows. The socket is non-blocking underneath and each call waits in poll only until its
// deadline, so no call outlives it. Move-only; the connection is closed when the owner ends or
// calls close(). Writes never raise SIGPIPE, Nagle's algorithm is off (a TLS record goes out at
// once) and the handle is not inherited by child processes.
class Socket {
 public:
#ifdef _WIN32
  // A Winsock SOCKET (UINT_PTR).
  using NativeHandle = std::uintptr_t;
  static constexpr NativeHandle kInvalidHandle = ~NativeHandle{0};
#else
  using NativeHandle = int;
  static constexpr NativeHandle kInvalidHandle = -1;
#endif

  // No connection.
  Socket() = default;

  // Resolves `host` and `port` (a number or a service name) for TCP over IPv4 or IPv6 and
  // connects to one of the addresses as the overload below does. Errors: those below, or "dial
  // tcp: lookup <host> port <port>: <reason>" when resolution fails. Resolution is bounded by the
  // deadline too: the system resolver runs on a detached thread (callWithin) that is left to
  // finish by itself when the deadline passes first.
  static Result<Socket> connect(std::string_view host, std::string_view port,
                                const Deadline& deadline);
  // Connects to one of `addresses` (a resolver's answer, which stays the caller's): each family's
  // addresses in their order, each with a share of the time left, the other family joining 300 ms
  // after the first attempt (raceToConnect in address_walk.hpp). Errors: "context deadline
  // exceeded" once the deadline has passed (also when it has passed before the call); otherwise
  // the failure of the resolver's first address, "dial tcp <address>:<port>: connect: <reason>"
  // (for example "dial tcp 127.0.0.2:443: connect: Connection refused", or the system's text for
  // a connection timed out when the address used up its share); "dial tcp: no addresses" for an
  // empty list.
  static Result<Socket> connect(const ::addrinfo* addresses, const Deadline& deadline);

  // Moving hands the connection over; the moved-from object holds none. Shared by every
  // platform: only connect(), read(), write() and close() differ.
  Socket(Socket&& other) noexcept
      : handle_(std::exchange(other.handle_, kInvalidHandle)), peer_(std::move(other.peer_)) {}
  Socket& operator=(Socket&& other) noexcept {
    if (this != &other) {
      close();
      handle_ = std::exchange(other.handle_, kInvalidHandle);
      peer_ = std::move(other.peer_);
    }
    return *this;
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { close(); }

  bool isOpen() const { return handle_ != kInvalidHandle; }
  // The address connected to, as "127.0.0.2:443" or "[::1]:443".
  const std::string& peer() const { return peer_; }

  // Reads what has arrived, at most buffer.size() bytes, waiting until at least one byte is
  // there. Returns 0 at the orderly end of the peer's stream (and for an empty buffer, without
  // waiting). Errors: "context deadline exceeded", or "read tcp <peer>: <reason>".
  Result<std::size_t> read(std::span<std::uint8_t> buffer, const Deadline& deadline);
  // Writes a part of `data`, at least one byte unless `data` is empty, waiting while the send
  // buffer is full; the caller loops until everything is written. Errors: "context deadline
  // exceeded", or "write tcp <peer>: <reason>" (a peer that has gone gives "Broken pipe" or
  // "Connection reset by peer" on Linux).
  Result<std::size_t> write(std::span<const std::uint8_t> data, const Deadline& deadline);

  // Closes the connection; nothing happens when there is none.
  void close();

 private:
  Socket(NativeHandle handle, std::string peer) : handle_(handle), peer_(std::move(peer)) {}
  NativeHandle handle_ = kInvalidHandle;
  std::string peer_;
};

}  // namespace varlow::platform
