#pragma once

#include <openssl/types.h>

#include <string>

#include "base/error.hpp"

namespace varlow::platform {

// Makes `ctx` verify servers against the system's certificate authorities, at the cost of
// looking up only what a chain needs. On Linux these are OpenSSL's default bundle file and
// hashed directory, which SSL_CERT_FILE and SSL_CERT_DIR override (a missing file or folder
// simply adds nothing); a certificate is decoded only when a chain asks for its subject. On
// Windows the system verifies the chain itself, against its own stores and policy: see
// trust_store_win32.cpp. Errors name what could not be set up and OpenSSL's reason.
Result<void> loadSystemTrust(SSL_CTX* ctx);

// Why the server's certificate was refused on `ssl`, in the verifier's own words: OpenSSL's text
// for its verdict on Linux ("certificate has expired"), the system's message on Windows. Empty
// when the certificate was not refused.
std::string trustFailure(const SSL* ssl);

}  // namespace varlow::platform
