#include <openssl/err.h>
#include <openssl/ssl.h>

#include "base/openssl_error.hpp"
#include "platform/trust_store.hpp"

namespace varlow::platform {

Result<void> loadSystemTrust(SSL_CTX* ctx) {
  ERR_clear_error();
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    return fail(openSslFailure("cannot load the system's trusted certificates"));
  }
  return {};
}

}  // namespace varlow::platform
