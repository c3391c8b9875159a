#pragma once

#include <openssl/ssl.h>

#include <optional>
#include <string>

#include "transport/client_auth.hpp"

namespace varlow {

// The trace events of a TLS connection (base/trace.hpp). Each does nothing when no trace is
// being written.

// A handshake message sent or received ("ClientHello (180 bytes)"), from OpenSSL's message
// callback, which a connection sets only when tracing. Other record types are left out.
void traceHandshakeMessage(int write, int version, int content_type, const void* data,
                           std::size_t length);

// An alert sent or received, from the info callback's SSL_CB_ALERT event.
void traceAlert(int where, int alert);

// The server's chain as this connection received it, one event per certificate, and the
// verification's verdict: ok, or failed with `refusal` as its text.
void traceServerChain(const SSL* ssl, const std::string& refusal);

// Why the credential does not fit the request, in words ("the server's CA names include no
// issuer of our chain (...)").
std::string whyWithheld(const CertificateRequestView& request,
                        const ClientCredentialView& credential);

// What a CertificateRequest asked for, and the decision: the chain sent with `scheme`, or
// withheld, with why (whyWithheld).
void traceCertificateRequest(const CertificateRequestView& request,
                             const ClientCredentialView& credential, std::size_t chain_length,
                             std::optional<SignatureScheme> scheme);

// The negotiated version and suite of a finished handshake.
void traceNegotiated(const SSL* ssl);

}  // namespace varlow
