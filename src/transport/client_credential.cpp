#include "transport/client_credential.hpp"

#include <openssl/x509.h>

#include <cstdint>
#include <string>

#include "base/c_callback.hpp"
#include "base/openssl_ptr.hpp"
#include "transport/client_auth.hpp"
#include "transport/tls_trace.hpp"
#include "transport/token_key_provider.hpp"

namespace varlow {
namespace {

std::vector<std::uint8_t> derName(const X509_NAME* name) {
  unsigned char* der = nullptr;
  const int length = i2d_X509_NAME(name, &der);
  if (length <= 0) return {};
  std::vector<std::uint8_t> out(der, der + length);
  OPENSSL_free(der);
  return out;
}

CertificateRequestView requestOf(SSL* ssl) {
  CertificateRequestView request;
  const int schemes = SSL_get_sigalgs(ssl, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  for (int i = 0; i < schemes; ++i) {
    unsigned char signature = 0;
    unsigned char hash = 0;
    SSL_get_sigalgs(ssl, i, nullptr, nullptr, nullptr, &signature, &hash);
    request.signatureSchemes.push_back(static_cast<std::uint16_t>(hash << 8 | signature));
  }
  const unsigned char* types = nullptr;
  const std::size_t type_count = SSL_get0_certificate_types(ssl, &types);
  if (types) request.certificateTypes.assign(types, types + type_count);
  if (const STACK_OF(X509_NAME)* names = SSL_get0_peer_CA_list(ssl)) {
    for (int i = 0; i < sk_X509_NAME_num(names); ++i) {
      request.authorities.push_back(derName(sk_X509_NAME_value(names, i)));
    }
  }
  return request;
}

ClientCredentialView viewOf(const ClientCredential& credential) {
  ClientCredentialView view;
  view.modulusBytes = static_cast<std::size_t>(EVP_PKEY_get_size(credential.key));
  view.pss = credential.signsPss;
  for (X509* certificate : credential.chain) {
    view.issuers.push_back(derName(X509_get_issuer_name(certificate)));
  }
  return view;
}

void freeAnswer(void*, void* answer, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<ClientCertificateAnswer*>(answer);
}

int answerIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, freeAnswer);
  return index;
}

// Keeps the decision with the connection, whose error says what the server ended the handshake
// after. Without memory for it the error only says less.
void recordAnswer(SSL* ssl, bool presented, std::string withheld_because) {
  if (answerIndex() < 0) return;
  auto* answer = static_cast<ClientCertificateAnswer*>(SSL_get_ex_data(ssl, answerIndex()));
  if (!answer) {
    answer = new ClientCertificateAnswer();
    if (SSL_set_ex_data(ssl, answerIndex(), answer) != 1) {
      delete answer;
      return;
    }
  }
  answer->presented = presented;
  answer->withheldBecause = std::move(withheld_because);
}

// Called by libssl after each CertificateRequest. 1 goes on, with or without a certificate; 0
// ends the handshake with internal_error, which only a failure to set what was decided does.
int decideUnguarded(SSL* ssl, void* arg) {
  const auto* credential = static_cast<const ClientCredential*>(arg);
  // A second request (a renegotiation) decides afresh.
  SSL_certs_clear(ssl);
  if (!credential || credential->chain.empty() || !credential->key) {
    recordAnswer(ssl, false, "no client certificate is configured");
    return 1;
  }
  const CertificateRequestView request = requestOf(ssl);
  const ClientCredentialView view = viewOf(*credential);
  const auto scheme = chooseClientScheme(request, view);
  traceCertificateRequest(request, view, credential->chain.size(), scheme);
  recordAnswer(ssl, scheme.has_value(), scheme ? "" : whyWithheld(request, view));
  if (!scheme) return 1;
  // The connection signs with a key of its own, so that what the signer says reaches this
  // connection's slot and no other.
  const auto key = connectionKey(credential->key, callbackSlotOf(ssl));
  if (!key) return 0;
  // The certificate first: a key set before a certificate it does not match is dropped.
  if (SSL_use_certificate(ssl, credential->chain.front()) != 1 ||
      SSL_use_PrivateKey(ssl, key->get()) != 1) {
    return 0;
  }
  for (std::size_t i = 1; i < credential->chain.size(); ++i) {
    if (SSL_add1_chain_cert(ssl, credential->chain[i]) != 1) return 0;
  }
  // libssl would pick the first scheme of the server's list that its own rules allow; naming
  // the one decided here keeps the choice ours.
  const std::string name(schemeName(*scheme));
  return SSL_set1_client_sigalgs_list(ssl, name.c_str()) == 1 ? 1 : 0;
}

int decide(SSL* ssl, void* arg) noexcept {
  return callbackBarrier(callbackSlotOf(ssl), 0, [&] { return decideUnguarded(ssl, arg); });
}

}  // namespace

const ClientCertificateAnswer* clientCertificateAnswer(const SSL* ssl) {
  if (answerIndex() < 0) return nullptr;
  return static_cast<const ClientCertificateAnswer*>(SSL_get_ex_data(ssl, answerIndex()));
}

void setClientCredential(SSL_CTX* context, const ClientCredential* credential) {
  SSL_CTX_set_cert_cb(context, decide, const_cast<ClientCredential*>(credential));
  // libssl settles the schemes it may sign with as it reads the CertificateRequest, before the
  // callback runs, and then takes the first of the server's list among them: naming another one
  // in the callback comes too late. So a key that cannot sign PSS has the PSS schemes taken out
  // here. Only a lack of memory makes this fail, and the token's refusal would then say so.
  if (credential && !credential->signsPss) {
    (void)SSL_CTX_set1_client_sigalgs_list(context,
                                           "rsa_pkcs1_sha256:rsa_pkcs1_sha384:rsa_pkcs1_sha512");
  }
}

}  // namespace varlow
