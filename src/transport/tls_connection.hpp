#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/deadline.hpp"
#include "base/error.hpp"
#include "transport/byte_stream.hpp"

namespace varlow {

// One TLS connection over TCP, made for one request and closed after it. Every wait, the
// handshake's token signatures included, is bounded by the deadline the call is given; OpenSSL
// reaches the socket only through our own BIO, so it never waits longer and never raises
// SIGPIPE. The server may renegotiate once (a second full handshake, the client certificate
// decided afresh); a second request is refused with a no_renegotiation alert, and after it the
// connection is no longer read from or written to. A connection whose session is intact when it
// ends says so with a close_notify, sent once without waiting for the server's.
class TlsConnection {
 public:
  // Connects to `host`:`port`, makes the connection's SSL from `context` (newConnection: the
  // host verified, SNI for DNS names) and completes the handshake. Errors: the socket's ("dial
  // tcp ...", "context deadline exceeded"), "tls: handshake with <peer>: <reason>" where the
  // reason names the verification failure when the server's certificate was refused, and when
  // the server ended the handshake begins with where it stood: "the server refused the
  // handshake after our ClientHello (no common version, cipher suite or group)", "the server
  // ended the handshake after our certificate was withheld (<why>)", "the server refused our
  // certificate", the library's words following. Codes: dns_failed, connect_failed,
  // deadline_exceeded, connection_lost, tls_refused, server_untrusted, server_name_mismatch,
  // client_certificate_withheld, client_certificate_refused, the signer's own, tls_failed.
  static Result<TlsConnection> open(SSL_CTX* context, std::string_view host, std::string_view port,
                                    const Deadline& deadline);

  TlsConnection(TlsConnection&&) noexcept;
  TlsConnection& operator=(TlsConnection&&) noexcept;
  ~TlsConnection();

  // Reads decrypted bytes, at most buffer.size(), waiting for at least one; 0 is the end of the
  // stream, also when the peer closed without close_notify (the HTTP framing must then tell
  // whether anything is missing). Errors: "context deadline exceeded", the socket's, or
  // "tls: read from <peer>: <reason>"; once a second renegotiation was refused, every read fails
  // with "tls: read from <peer>: the server asked to renegotiate a second time" (code
  // renegotiation_refused), whatever the server did after the refusal.
  Result<std::size_t> read(std::span<std::uint8_t> buffer, const Deadline& deadline);

  // Writes all of `data`. Errors as for read, with "write to".
  Result<void> writeAll(std::span<const std::uint8_t> data, const Deadline& deadline);

  // The negotiated protocol version as a number (0x0303 for TLS 1.2).
  int protocolVersion() const;
  // The address connected to ("127.0.0.2:443").
  const std::string& peer() const;
  // How many handshakes completed on this connection (2 after a renegotiation).
  int handshakes() const;
  // Whether the server asked for a client certificate and whether ours went out, as the
  // handshake messages on the wire show it: the Certificate message we wrote after the server's
  // last CertificateRequest, empty or not.
  ClientCertificateState clientCertificate() const;
  // Whether a byte given to writeAll reached the socket, a failed write's included.
  bool wroteApplicationData() const;

  // The connection's socket, SSL and bookkeeping; opaque, defined where the BIO reads it.
  struct State;

 private:
  explicit TlsConnection(std::unique_ptr<State> state);
  // Says goodbye on an intact session before the connection goes.
  void endSession() noexcept;
  std::unique_ptr<State> state_;
};

}  // namespace varlow
