#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <exception>
#include <utility>

#include "base/c_callback.hpp"
#include "base/openssl_error.hpp"
#include "platform/environment.hpp"
#include "platform/trust_bundle.hpp"
#include "platform/trust_store.hpp"

namespace varlow::platform {

// The anchors of OpenSSL's default verify paths, but none of them decoded until a chain asks for
// its subject: decoding a whole system bundle (some 145 roots) on every run cost more than the
// rest of a handshake. The bundle file comes first, as in the default paths, then the hashed
// directory, whose own lookup opens only the files named after the subject's hash.
namespace {

// OpenSSL's own verification, run from here so that what the bundle lookup threw meanwhile
// reaches the connection, which rethrows it once the handshake call has returned.
int verifyChain(X509_STORE_CTX* ctx, void*) noexcept {
  const auto* ssl = static_cast<const SSL*>(
      X509_STORE_CTX_get_ex_data(ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  CallbackSlot* slot = callbackSlotOf(ssl);
  return callbackBarrier(slot, 0, [&] {
    const int verified = X509_verify_cert(ctx);
    if (std::exception_ptr fault = takeBundleFault(X509_STORE_CTX_get0_store(ctx))) {
      if (slot) slot->keepFault(std::move(fault));
      return 0;
    }
    return verified;
  });
}

}  // namespace

Result<void> loadSystemTrust(SSL_CTX* ctx) {
  SSL_CTX_set_cert_verify_callback(ctx, verifyChain, nullptr);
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
