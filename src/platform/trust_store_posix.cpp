#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "base/openssl_error.hpp"
#include "platform/environment.hpp"
#include "platform/trust_bundle.hpp"
#include "platform/trust_store.hpp"

namespace varlow::platform {

// The anchors of OpenSSL's default verify paths, but none of them decoded until a chain asks for
// its subject: decoding a whole system bundle (some 145 roots) on every run cost more than the
// rest of a handshake. The bundle file comes first, as in the default paths, then the hashed
// directory, whose own lookup opens only the files named after the subject's hash.
Result<void> loadSystemTrust(SSL_CTX* ctx) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);  // owned by ctx
  const std::string file =
      getEnvironment(X509_get_default_cert_file_env()).value_or(X509_get_default_cert_file());
  if (auto added = addBundleLookup(store, file); !added) return added;

  ERR_clear_error();
  X509_LOOKUP* directory = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
  if (!directory) return fail(openSslFailure("cannot load the system's trusted certificates"));
  // SSL_CERT_DIR when set, else the default directory. A missing directory adds nothing; the
  // call fails only for an empty name, which then simply adds nothing either.
  (void)X509_LOOKUP_add_dir(directory, nullptr, X509_FILETYPE_DEFAULT);
  ERR_clear_error();
  return {};
}

std::string trustFailure(const SSL* ssl) {
  const long verdict = SSL_get_verify_result(ssl);
  return verdict == X509_V_OK ? "" : X509_verify_cert_error_string(verdict);
}

}  // namespace varlow::platform
