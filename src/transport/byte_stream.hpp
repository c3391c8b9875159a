#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/deadline.hpp"
#include "base/error.hpp"

namespace varlow {

// The error of a source whose bytes end inside something that must be whole: a response head,
// a body of known length, a chunk, a gzip member.
inline constexpr std::string_view kUnexpectedEof = "unexpected EOF";

// Something bytes are read from, each wait bounded by the deadline the call is given: the
// connection itself, a response body's framing, a decompressor stacked on it.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads at most buffer.size() bytes, waiting for at least one when buffer is not empty; 0 is
  // the end of the stream.
  virtual Result<std::size_t> read(std::span<std::uint8_t> buffer, const Deadline& deadline) = 0;
};

// What became of our client certificate on one connection. The server never asked for one; or
// it asked and ours did not fit its request, so an empty certificate list went out; or it asked
// and our chain went out. After a renegotiation, the last request for a certificate decides.
enum class ClientCertificateState { kNotRequested, kWithheld, kSent };

// A connection the HTTP client talks over: a TLS connection in the product, an in-memory or
// socket-pair stream in tests. Closed when its owner destroys it.
class ByteStream : public ByteSource {
 public:
  // Writes all of `data` or fails.
  virtual Result<void> writeAll(std::span<const std::uint8_t> data, const Deadline& deadline) = 0;
  // Whether any byte given to writeAll has reached the transport underneath, a failed call's
  // included: false means the peer cannot have seen any of it.
  virtual bool wroteAny() const = 0;
  // The negotiated TLS protocol version (0x0303 for TLS 1.2), 0 for a stream without TLS.
  virtual int protocolVersion() const = 0;
  // Our client certificate on this connection so far; kNotRequested for a stream without TLS.
  virtual ClientCertificateState clientCertificate() const {
    return ClientCertificateState::kNotRequested;
  }
};

}  // namespace varlow
