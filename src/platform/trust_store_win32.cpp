// wincrypt.h needs windows.h before it.
#include <windows.h>

#include <wincrypt.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/c_callback.hpp"
#include "base/c_ptr.hpp"
#include "base/openssl_ptr.hpp"
#include "platform/trust_store.hpp"
#include "platform/trust_verdict.hpp"
#include "platform/wide_text.hpp"

namespace varlow::platform {
namespace {

void closeStore(void* store) { CertCloseStore(store, 0); }
using CertStorePtr = CPtr<void, closeStore>;
using CertContextPtr = CPtr<const CERT_CONTEXT, CertFreeCertificateContext>;
using CertChainPtr = CPtr<const CERT_CHAIN_CONTEXT, CertFreeCertificateChain>;

// Why the system refused the server of a connection, kept on its SSL object until the
// connection's error is written.
void freeRefusal(void*, void* refusal, CRYPTO_EX_DATA*, int, long, void*) noexcept {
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

// The decisions' own values are CryptoAPI's.
static_assert(chain_status::kNotTimeValid == CERT_TRUST_IS_NOT_TIME_VALID);
static_assert(chain_status::kNotTimeNested == CERT_TRUST_IS_NOT_TIME_NESTED);
static_assert(chain_status::kRevoked == CERT_TRUST_IS_REVOKED);
static_assert(chain_status::kNotSignatureValid == CERT_TRUST_IS_NOT_SIGNATURE_VALID);
static_assert(chain_status::kNotValidForUsage == CERT_TRUST_IS_NOT_VALID_FOR_USAGE);
static_assert(chain_status::kUntrustedRoot == CERT_TRUST_IS_UNTRUSTED_ROOT);
static_assert(chain_status::kRevocationStatusUnknown == CERT_TRUST_REVOCATION_STATUS_UNKNOWN);
static_assert(chain_status::kPartialChain == CERT_TRUST_IS_PARTIAL_CHAIN);
static_assert(chain_status::kOfflineRevocation == CERT_TRUST_IS_OFFLINE_REVOCATION);
static_assert(chain_status::kExplicitDistrust == CERT_TRUST_IS_EXPLICIT_DISTRUST);
static_assert(system_error::kExpired == static_cast<DWORD>(CERT_E_EXPIRED));
static_assert(system_error::kUntrustedRoot == static_cast<DWORD>(CERT_E_UNTRUSTEDROOT));
static_assert(system_error::kChaining == static_cast<DWORD>(CERT_E_CHAINING));
static_assert(system_error::kNameMismatch == static_cast<DWORD>(CERT_E_CN_NO_MATCH));
static_assert(system_error::kWrongUsage == static_cast<DWORD>(CERT_E_WRONG_USAGE));
static_assert(system_error::kBadSignature == static_cast<DWORD>(TRUST_E_CERT_SIGNATURE));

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

// The elements of the first simple chain the system built, leaf first, as DER; they stay with
// the chain.
std::vector<std::span<const std::uint8_t>> builtChain(const CERT_CHAIN_CONTEXT& chain) {
  std::vector<std::span<const std::uint8_t>> der;
  if (chain.cChain == 0) return der;
  const CERT_SIMPLE_CHAIN& simple = *chain.rgpChain[0];
  for (DWORD i = 0; i < simple.cElement; ++i) {
    const CERT_CONTEXT* context = simple.rgpElement[i]->pCertContext;
    der.emplace_back(context->pbCertEncoded, context->cbCertEncoded);
  }
  return der;
}

// The system judges the server: it builds the chain from the server's certificate with the
// certificates the server sent, the system stores, and roots it may fetch on demand, for server
// authentication, revocation not consulted; then applies its SSL server policy with the
// connection's host as the name. Nothing is copied out of the system stores.
int verifyWithSystemUnguarded(X509_STORE_CTX* ctx, SSL* ssl) {
  ERR_clear_error();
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
  // literal is matched against the certificate's IP entries by the verdict, as on Linux, and the
  // policy is given no name.
  const ExpectedHost expected = expectedHost(X509_STORE_CTX_get0_param(ctx));
  auto host = widen(expected.name);
  if (!host) return refuse(ctx, X509_V_ERR_HOSTNAME_MISMATCH, host.error().text);
  HTTPSPolicyCallbackData server{};
  server.cbStruct = sizeof server;
  server.dwAuthType = AUTHTYPE_SERVER;
  server.pwszServerName = expected.address || host->empty() ? nullptr : host->data();
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.pvExtraPolicyPara = &server;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy, &status)) {
    return refuse(ctx, X509_V_ERR_UNSPECIFIED,
                  "the system cannot apply its SSL policy: " + systemMessage(GetLastError()));
  }

  const SystemChainAnswer answer{.policyError = status.dwError,
                                 .chainStatus = chain->TrustStatus.dwErrorStatus,
                                 .chain = builtChain(*chain)};
  const TrustVerdict verdict =
      judgeSystemChain(answer, leaf, expected, ssl ? SSL_get_security_level(ssl) : 0);
  if (verdict.code == X509_V_OK) return 1;
  if (verdict.systemError) {
    return refuse(ctx, verdict.code, systemMessage(static_cast<DWORD>(*verdict.systemError)));
  }
  return refuse(ctx, verdict.code);
}

int verifyWithSystem(X509_STORE_CTX* ctx, void*) noexcept {
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  return callbackBarrier(callbackSlotOf(ssl), 0,
                         [&] { return verifyWithSystemUnguarded(ctx, ssl); });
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
