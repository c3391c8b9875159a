#pragma once

#include <openssl/ssl.h>

#include <string_view>

#include "base/error.hpp"
#include "base/openssl_ptr.hpp"

namespace varlow {

// The TLS client context of a run, made once: TLS 1.2 and nothing else; ECDHE
// cipher suites only (no RSA key exchange, no 3DES or RC4, no CBC with SHA-256),
// AES-GCM first when the processor has AES instructions, the two
// CHACHA20-POLY1305 suites first when it has not; groups X25519, P-256, P-384, P-521;
// signature_algorithms and signature_algorithms_cert (written by a custom extension, since
// OpenSSL 3.0 never sends one) exactly as the scheme lists of client_auth.hpp; no session tickets,
// no session cache, no ALPN, none of SSL_OP_ALL's workarounds; a peer that closes without
// close_notify ends the stream (the HTTP framing decides whether anything is missing); the server's
// certificate always verified; no certificate chain built from the trust store for the client
// (SSL_MODE_NO_AUTO_CHAIN). Trust anchors are the caller's to load. The error
// is "tls: <what failed>: <OpenSSL's reason>".
Result<SslCtxPtr> makeClientContext(bool aes_in_hardware);

// Makes the SSL object of one connection to `host` (as the URL names it,
// without port): verification of the server's certificate against `host` (a DNS
// name or an IP address literal), and server name indication with the host's
// ASCII form, without a trailing dot, for DNS names only. The error is "tls:
// <what failed>: <reason>".
Result<SslPtr> newConnection(SSL_CTX* context, std::string_view host);

}  // namespace varlow
