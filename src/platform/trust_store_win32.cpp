// wincrypt.h needs windows.h before it.
#include <windows.h>

#include <wincrypt.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/c_ptr.hpp"
#include "base/openssl_ptr.hpp"
#include "platform/trust_store.hpp"
#include "platform/wide_text.hpp"

namespace varlow::platform {
namespace {

void closeStore(void* store) { CertCloseStore(store, 0); }
using CertStorePtr = CPtr<void, closeStore>;
using CertContextPtr = CPtr<const CERT_CONTEXT, CertFreeCertificateContext>;
using CertChainPtr = CPtr<const CERT_CHAIN_CONTEXT, CertFreeCertificateChain>;

// Why the system refused the server of a connection, kept on its SSL object until the
// connection's error is written.
void freeRefusal(void*, void* refusal, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<std::string*>(refusal);
}

int refusalIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, freeRefusal);
  return index;
}

// Ends the verification with `code` as OpenSSL's verdict (which chooses the alert the server
// gets) and `why` as the text the connection's error shows.
int refuse(X509_STORE_CTX* ctx, int code, std::string why) {
  X509_STORE_CTX_set_error(ctx, code);
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (ssl && refusalIndex() >= 0) {
    delete static_cast<std::string*>(SSL_get_ex_data(ssl, refusalIndex()));
    SSL_set_ex_data(ssl, refusalIndex(), new std::string(std::move(why)));
  }
  return 0;
}

int refuse(X509_STORE_CTX* ctx, int code) {
  return refuse(ctx, code, X509_verify_cert_error_string(code));
}

// The OpenSSL verdict closest to the system's, for the alert sent to the server.
int verdictFor(DWORD error) {
  switch (error) {
    case static_cast<DWORD>(CERT_E_EXPIRED): return X509_V_ERR_CERT_HAS_EXPIRED;
    case static_cast<DWORD>(CERT_E_CN_NO_MATCH): return X509_V_ERR_HOSTNAME_MISMATCH;
    case static_cast<DWORD>(CERT_E_UNTRUSTEDROOT):
    case static_cast<DWORD>(CERT_E_CHAINING): return X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY;
    case static_cast<DWORD>(CERT_E_WRONG_USAGE): return X509_V_ERR_INVALID_PURPOSE;
    case static_cast<DWORD>(TRUST_E_CERT_SIGNATURE): return X509_V_ERR_CERT_SIGNATURE_FAILURE;
    default: return X509_V_ERR_CERT_REJECTED;
  }
}

// The certificates the server sent, in a store of their own for the system's chain building.
CertStorePtr sentCertificates(STACK_OF(X509) * sent) {
  CertStorePtr store(
      CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
  if (!store) return store;
  for (int i = 0; i < sk_X509_num(sent); ++i) {
    unsigned char* der = nullptr;
    const int length = i2d_X509(sk_X509_value(sent, i), &der);
    const OpenSslBuffer<> owner(der);
    if (length <= 0) continue;
    CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING, der,
                                     static_cast<DWORD>(length), CERT_STORE_ADD_USE_EXISTING,
                                     nullptr);
  }
  return store;
}

// The host the connection was opened for, as the verifier was told it: a DNS name, or an IP
// address literal (then `address` is true).
std::string expectedHost(X509_STORE_CTX* ctx, bool& address) {
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
  address = false;
  if (const char* name = X509_VERIFY_PARAM_get0_host(param, 0)) return name;
  std::string literal;
  if (const OpenSslBuffer<char> ip(X509_VERIFY_PARAM_get1_ip_asc(param)); ip) {
    literal = ip.get();
    address = true;
  }
  return literal;
}

// OpenSSL's security level still applies to the chain the system built, as it does on Linux:
// every key strong enough, and every signature but the root's own (SHA-1 is too weak).
int checkSecurityLevel(X509_STORE_CTX* ctx, SSL* ssl, const CERT_SIMPLE_CHAIN& chain) {
  static constexpr int kMinimumBits[] = {80, 112, 128, 192, 256};
  const int level = ssl ? SSL_get_security_level(ssl) : 0;
  if (level <= 0) return 1;
  const int minimum = kMinimumBits[std::min(level, 5) - 1];
  for (DWORD i = 0; i < chain.cElement; ++i) {
    const CERT_CONTEXT* context = chain.rgpElement[i]->pCertContext;
    const unsigned char* der = context->pbCertEncoded;
    X509Ptr certificate(d2i_X509(nullptr, &der, static_cast<long>(context->cbCertEncoded)));
    if (!certificate) return refuse(ctx, X509_V_ERR_UNSPECIFIED);
    EVP_PKEY* key = X509_get0_pubkey(certificate.get());
    if (!key || EVP_PKEY_get_security_bits(key) < minimum) {
      return refuse(ctx, i == 0 ? X509_V_ERR_EE_KEY_TOO_SMALL : X509_V_ERR_CA_KEY_TOO_SMALL);
    }
    const bool root = i + 1 == chain.cElement &&
                      X509_check_issued(certificate.get(), certificate.get()) == X509_V_OK;
    int bits = -1;
    if (!root &&
        (X509_get_signature_info(certificate.get(), nullptr, nullptr, &bits, nullptr) != 1 ||
         bits < minimum)) {
      return refuse(ctx, X509_V_ERR_CA_MD_TOO_WEAK);
    }
  }
  return 1;
}

// The system judges the server: it builds the chain from the server's certificate with the
// certificates the server sent, the system stores, and roots it may fetch on demand, for server
// authentication, revocation not consulted; then applies its SSL server policy with the
// connection's host as the name. Nothing is copied out of the system stores.
int verifyWithSystem(X509_STORE_CTX* ctx, void*) {
  ERR_clear_error();
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(ctx);
  X509* leaf = X509_STORE_CTX_get0_cert(ctx);
  if (!leaf) return refuse(ctx, X509_V_ERR_UNSPECIFIED, "the server sent no certificate");

  const CertStorePtr store = sentCertificates(sent);
  unsigned char* der = nullptr;
  const int length = i2d_X509(leaf, &der);
  const OpenSslBuffer<> owner(der);
  const CERT_CONTEXT* added = nullptr;
  if (!store || length <= 0 ||
      !CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING, der,
                                        static_cast<DWORD>(length), CERT_STORE_ADD_USE_EXISTING,
                                        &added)) {
    const DWORD error = GetLastError();
    return refuse(ctx, X509_V_ERR_UNSPECIFIED,
                  "the system cannot read the server's certificate: " + systemMessage(error));
  }
  const CertContextPtr certificate(added);

  char server_auth[] = szOID_PKIX_KP_SERVER_AUTH;
  LPSTR usages[] = {server_auth};
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  const CERT_CHAIN_CONTEXT* built = nullptr;
  if (!CertGetCertificateChain(nullptr, certificate.get(), nullptr, store.get(), &para,
                               /*dwFlags=*/0, nullptr, &built)) {
    return refuse(ctx, X509_V_ERR_UNSPECIFIED,
                  "the system cannot build the server's chain: " + systemMessage(GetLastError()));
  }
  const CertChainPtr chain(built);

  // A DNS name is the system's to match. The SSL policy matches only names, so an address
  // literal is matched against the certificate's IP entries here, as on Linux, and the policy
  // is given no name.
  bool address = false;
  const std::string expected = expectedHost(ctx, address);
  auto host = widen(expected);
  if (!host) return refuse(ctx, X509_V_ERR_HOSTNAME_MISMATCH, host.error().text);
  HTTPSPolicyCallbackData server{};
  server.cbStruct = sizeof server;
  server.dwAuthType = AUTHTYPE_SERVER;
  server.pwszServerName = address || host->empty() ? nullptr : host->data();
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.pvExtraPolicyPara = &server;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy, &status)) {
    return refuse(ctx, X509_V_ERR_UNSPECIFIED,
                  "the system cannot apply its SSL policy: " + systemMessage(GetLastError()));
  }
  if (status.dwError != 0) {
    return refuse(ctx, verdictFor(status.dwError), systemMessage(status.dwError));
  }
  // The chain's own trust status must be clean too, revocation aside (it is not consulted): a
  // policy that lets a chain through that ends short of any root (Wine's does) must not make an
  // unknown issuer trusted.
  constexpr DWORD kNotConsulted = CERT_TRUST_REVOCATION_STATUS_UNKNOWN |
                                  CERT_TRUST_IS_OFFLINE_REVOCATION | CERT_TRUST_IS_NOT_TIME_NESTED;
  if (const DWORD errors = chain->TrustStatus.dwErrorStatus & ~kNotConsulted; errors != 0) {
    const DWORD error = (errors & CERT_TRUST_IS_UNTRUSTED_ROOT)   ? CERT_E_UNTRUSTEDROOT
                        : (errors & CERT_TRUST_IS_NOT_TIME_VALID) ? CERT_E_EXPIRED
                                                                  : CERT_E_CHAINING;
    return refuse(ctx, verdictFor(error), systemMessage(error));
  }
  if (address && X509_check_ip_asc(leaf, expected.c_str(), 0) != 1) {
    return refuse(ctx, X509_V_ERR_IP_ADDRESS_MISMATCH);
  }
  if (chain->cChain == 0) return refuse(ctx, X509_V_ERR_UNSPECIFIED);
  return checkSecurityLevel(ctx, ssl, *chain->rgpChain[0]);
}

}  // namespace

Result<void> loadSystemTrust(SSL_CTX* ctx) {
  SSL_CTX_set_cert_verify_callback(ctx, verifyWithSystem, nullptr);
  return {};
}

std::string trustFailure(const SSL* ssl) {
  if (const auto* refusal = static_cast<const std::string*>(SSL_get_ex_data(ssl, refusalIndex()))) {
    return *refusal;
  }
  const long verdict = SSL_get_verify_result(ssl);
  return verdict == X509_V_OK ? "" : X509_verify_cert_error_string(verdict);
}

}  // namespace varlow::platform
