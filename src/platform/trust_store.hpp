#pragma once

#include <openssl/types.h>

#include "base/error.hpp"

namespace varlow::platform {

// Makes `ctx` trust the system's certificate authorities for verifying servers. On Linux these
// are OpenSSL's default locations, which SSL_CERT_FILE and SSL_CERT_DIR override (a missing
// file or folder simply adds nothing). On Windows they are the certificates of the system's
// ROOT store, which alone are trust anchors, and of its CA store, which only help to complete
// a chain that a server sent short. Errors name the store and the system's or OpenSSL's reason.
Result<void> loadSystemTrust(SSL_CTX* ctx);

}  // namespace varlow::platform
