#pragma once

#include <openssl/ssl.h>

#include <string>
#include <vector>

namespace varlow {

// The client certificate the TLS client may present: the chain exactly as assembled (leaf
// first, root left out; the certificates are borrowed and must outlive every connection), and
// the key whose private operations are the signer's, and whether that signer can sign RSA-PSS
// (Signer::signsPss; without it only the PKCS#1 v1.5 schemes are offered).
struct ClientCredential {
  std::vector<X509*> chain;
  EVP_PKEY* key = nullptr;
  bool signsPss = true;
};

// Makes `context` decide at each CertificateRequest, a renegotiation's included, whether the
// credential fits (chooseClientScheme): if it does, the chain goes out as it is and the
// CertificateVerify uses the chosen scheme; if not, the certificate list is empty and nothing is
// signed. Nothing is preloaded on the context, so a server that asks for no certificate gets
// none. `credential` must outlive the context's connections; its `signsPss` is read here, once.
void setClientCredential(SSL_CTX* context, const ClientCredential* credential);

// How the client answered the last CertificateRequest on a connection: with the chain, or with
// an empty list for the reason given (whyWithheld's words).
struct ClientCertificateAnswer {
  bool presented = false;
  std::string withheldBecause;
};

// The answer to the last CertificateRequest on `ssl`; null while the server has asked for none.
// Owned by `ssl`.
const ClientCertificateAnswer* clientCertificateAnswer(const SSL* ssl);

}  // namespace varlow
