#include <windows.h>
#include <wincrypt.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <string>

#include "base/openssl_error.hpp"
#include "base/openssl_ptr.hpp"
#include "platform/trust_store.hpp"
#include "platform/wide_text.hpp"

namespace varlow::platform {
namespace {

// Copies every certificate of the system store `name` into `store`. A certificate OpenSSL
// cannot parse is skipped: CryptoAPI keeps some that OpenSSL refuses, and one odd root must not
// cost the user every other one.
Result<void> addSystemStore(X509_STORE* store, const wchar_t* name, const char* shown) {
  HCERTSTORE system = CertOpenSystemStoreW(0, name);
  if (!system) {
    return fail(std::string("cannot open the system certificate store ") + shown + ": " +
                systemMessage(GetLastError()));
  }
  Result<void> result;
  PCCERT_CONTEXT context = nullptr;
  // Each call frees the context it is given, so only an early exit frees one itself.
  while ((context = CertEnumCertificatesInStore(system, context)) != nullptr) {
    const unsigned char* der = context->pbCertEncoded;
    X509Ptr certificate(d2i_X509(nullptr, &der, static_cast<long>(context->cbCertEncoded)));
    if (!certificate) {
      ERR_clear_error();
      continue;
    }
    if (X509_STORE_add_cert(store, certificate.get()) != 1) {
      // The same certificate in ROOT and CA, or already in the store, is not a failure.
      unsigned long error = ERR_peek_last_error();
      if (ERR_GET_LIB(error) == ERR_LIB_X509 &&
          ERR_GET_REASON(error) == X509_R_CERT_ALREADY_IN_HASH_TABLE) {
        ERR_clear_error();
        continue;
      }
      result = fail(openSslFailure(std::string("cannot add a certificate of the system store ") +
                                   shown));
      CertFreeCertificateContext(context);
      break;
    }
  }
  CertCloseStore(system, 0);
  return result;
}

}  // namespace

Result<void> loadSystemTrust(SSL_CTX* ctx) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);  // owned by ctx
  ERR_clear_error();
  // ROOT holds the trust anchors. CA holds intermediates: in the store they only complete a
  // chain that a server sent short, as Windows' own verification would, because OpenSSL still
  // requires the chain to end at a self-signed certificate (no partial chains are allowed).
  if (auto roots = addSystemStore(store, L"ROOT", "ROOT"); !roots) return roots;
  return addSystemStore(store, L"CA", "CA");
}

}  // namespace varlow::platform
