#pragma once

#include <openssl/ssl.h>

#include "base/c_ptr.hpp"

namespace varlow {

// The owning pointers over libssl's types; base sees only libcrypto, so they live here.
using SslCtxPtr = CPtr<SSL_CTX, SSL_CTX_free>;
using SslPtr = CPtr<SSL, SSL_free>;

}  // namespace varlow
