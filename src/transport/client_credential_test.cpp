/*
 * Runs TLS handshakes between a client and a server context and checks, from the server's side,
 * which certificate, chain and signature arrived. The fixture makes the certificates and both
 * contexts anew for each test. Within a test the contexts are shared by all cases: request()
 * changes what the server asks for, then a new connection is made, so the client's decision has to
 * be taken per handshake.
 */
#include "transport/client_credential.hpp"

#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include <string>
#include <vector>

#include "base/openssl_ptr.hpp"
#include "support/memory_tls.hpp"
#include "support/test_pki.hpp"
#include "support/tls_endpoints.hpp"
#include "transport/tls_config.hpp"

namespace varlow {
namespace {

using testpki::CertificateSpec;
using testpki::Name;

X509Ptr certificate(const CertificateSpec& spec) {
  return testpki::parse(testpki::makeCertificate(spec));
}

// A client chain leaf <- intermediate <- root (the root is never sent), and a server with a
// self-signed certificate the client trusts.
class ClientCredentialTest : public ::testing::Test {
 protected:
  // The first argument of rsaKey tells the keys apart: 20 is the root's, 21 the intermediate's, 22
  // the leaf's and 23 the server's. Each signingKey must be the key of the named issuer, for
  // example 21 for the leaf.
  void SetUp() override {
    const Name root_name = {{"CN", "Test Root"}};
    const Name intermediate_name = {{"CN", "Test Issuing CA"}};
    root_ = certificate({.subject = root_name,
                         .key = testpki::rsaKey(20, 2048),
                         .ca = true,
                         .keyUsage = KU_KEY_CERT_SIGN});
    intermediate_ = certificate({.subject = intermediate_name,
                                 .issuer = root_name,
                                 .key = testpki::rsaKey(21, 2048),
                                 .signingKey = testpki::rsaKey(20, 2048),
                                 .ca = true,
                                 .keyUsage = KU_KEY_CERT_SIGN});
    leaf_ = certificate({.subject = {{"CN", "Client"}},
                         .issuer = intermediate_name,
                         .key = testpki::rsaKey(22, 2048),
                         .signingKey = testpki::rsaKey(21, 2048),
                         .ca = false});
    server_cert_ =
        certificate({.subject = {{"CN", "server.test"}}, .key = testpki::rsaKey(23, 2048)});
    // The order matters: the client's callback uses the front of the chain as its own certificate
    // and adds the rest as extra certificates. The key must be the leaf's, 22, because libssl
    // refuses a private key that does not match the certificate already set.
    credential_ = {{leaf_.get(), intermediate_.get()}, testpki::rsaKey(22, 2048)};

    auto client = test::clientContext(server_cert_.get(), &credential_);
    ASSERT_TRUE(client) << client.error().text;
    client_ = std::move(*client);
    // Security level 0 forbids no scheme, so the case with SHA-1 alone can be put to the client;
    // higher levels may reject such a list.
    server_ = test::serverContext(server_cert_.get(), testpki::rsaKey(23, 2048),
                                  [](SSL_CTX* c) { SSL_CTX_set_security_level(c, 0); });
  }

  // The server asks for a certificate with these schemes and authorities (none: any), and
  // carries on without one.
  void request(const char* schemes, const std::vector<X509*>& authorities = {}) {
    ASSERT_TRUE(test::askForClientCertificate(server_.get(), schemes, authorities,
                                              /*required=*/false))
        << schemes;
  }

  // Members are destroyed from the last to the first: the contexts go before the credential they
  // point to, and that goes before the certificates it borrows. Keep this order when adding
  // members.
  X509Ptr root_, intermediate_, leaf_, server_cert_;
  ClientCredential credential_;
  SslCtxPtr client_;
  SslCtxPtr server_;
};

TEST_F(ClientCredentialTest, PresentsTheChainWithTheServersFirstFittingSchemeOrNothing) {
  X509Ptr stranger =
      certificate({.subject = {{"CN", "Other CA"}}, .key = testpki::rsaKey(24), .ca = true});
  // The last two fields are compared only when presented is true, so the other cases leave them at
  // 0.
  struct Case {
    const char* name;
    const char* schemes;
    std::vector<X509*> authorities;
    bool presented;
    int signatureType;  // the CertificateVerify's, as the server saw it
    int digest;
  };
  // An authority is matched against the issuers in the chain. Naming the intermediate fits because
  // it issued the leaf; naming the root fits because it issued the intermediate, even with an
  // unrelated CA listed before it.
  const Case cases[] = {
      {"PSS first", "rsa_pss_rsae_sha256:rsa_pkcs1_sha256", {}, true, EVP_PKEY_RSA_PSS, NID_sha256},
      {"PKCS#1 first", "rsa_pkcs1_sha384:rsa_pss_rsae_sha256", {}, true, EVP_PKEY_RSA, NID_sha384},
      {"SHA-512 PSS",
       "ecdsa_secp256r1_sha256:rsa_pss_rsae_sha512",
       {},
       true,
       EVP_PKEY_RSA_PSS,
       NID_sha512},
      {"the intermediate named",
       "rsa_pss_rsae_sha256",
       {intermediate_.get()},
       true,
       EVP_PKEY_RSA_PSS,
       NID_sha256},
      {"the root named",
       "rsa_pss_rsae_sha256",
       {stranger.get(), root_.get()},
       true,
       EVP_PKEY_RSA_PSS,
       NID_sha256},
      {"only SHA-1", "rsa_pkcs1_sha1", {}, false, 0, 0},
      {"only ECDSA", "ecdsa_secp256r1_sha256", {}, false, 0, 0},
      {"no issuer named", "rsa_pss_rsae_sha256", {stranger.get()}, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The request goes onto the context first, since a connection takes over its context's
    // settings when it is created.
    request(c.schemes, c.authorities);
    test::MemoryTls tls(client_.get(), server_.get());
    ASSERT_TRUE(tls.handshake()) << tls.failure();
    // The get0 call hands out a borrowed pointer, valid while tls lives and not to be freed here.
    X509* seen = SSL_get0_peer_certificate(tls.server());
    if (!c.presented) {
      // Withholding the certificate is no failure: the server does not require one, so the
      // handshake above has still succeeded.
      EXPECT_EQ(seen, nullptr);
      continue;
    }
    ASSERT_NE(seen, nullptr);
    EXPECT_EQ(X509_cmp(seen, leaf_.get()), 0);
    // A server's view of the chain leaves the leaf out: what came with it is the intermediate
    // alone, never the root.
    STACK_OF(X509)* sent = SSL_get_peer_cert_chain(tls.server());
    ASSERT_NE(sent, nullptr);
    ASSERT_EQ(sk_X509_num(sent), 1);
    EXPECT_EQ(X509_cmp(sk_X509_value(sent, 0), intermediate_.get()), 0);
    // Both values are needed to identify the scheme, as PSS and PKCS#1 v1.5 can use the same
    // digest.
    int type = 0;
    int digest = 0;
    EXPECT_EQ(SSL_get_peer_signature_type_nid(tls.server(), &type), 1);
    EXPECT_EQ(SSL_get_peer_signature_nid(tls.server(), &digest), 1);
    EXPECT_EQ(type, c.signatureType);
    EXPECT_EQ(digest, c.digest);
  }
}

// A key whose signer cannot do PSS signs PKCS#1 v1.5 for a server that lists PSS first, and
// withholds the certificate from a server that takes PSS alone.
TEST_F(ClientCredentialTest, AKeyWithoutPssSignsPkcs1OrPresentsNothing) {
  // The flag must change before setClientCredential is called again, because that call reads it to
  // restrict the context's schemes to PKCS#1 v1.5.
  credential_.signsPss = false;
  setClientCredential(client_.get(), &credential_);
  struct Case {
    const char* name;
    const char* schemes;
    bool presented;
  };
  const Case cases[] = {
      {"PSS first", "rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:rsa_pkcs1_sha384:rsa_pkcs1_sha256",
       true},
      {"PSS only", "rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:rsa_pss_rsae_sha512", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    request(c.schemes);
    test::MemoryTls tls(client_.get(), server_.get());
    ASSERT_TRUE(tls.handshake()) << tls.failure();
    if (!c.presented) {
      EXPECT_EQ(SSL_get0_peer_certificate(tls.server()), nullptr);
      continue;
    }
    ASSERT_NE(SSL_get0_peer_certificate(tls.server()), nullptr);
    int type = 0;
    int digest = 0;
    EXPECT_EQ(SSL_get_peer_signature_type_nid(tls.server(), &type), 1);
    EXPECT_EQ(SSL_get_peer_signature_nid(tls.server(), &digest), 1);
    // The server lists PKCS#1 SHA-384 ahead of SHA-256, so SHA-384 is expected although the
    // client's own restricted list begins with SHA-256.
    EXPECT_EQ(type, EVP_PKEY_RSA);
    EXPECT_EQ(digest, NID_sha384);
  }
}

TEST_F(ClientCredentialTest, NoRequestNoCertificate) {
  // With SSL_VERIFY_NONE the server sends no CertificateRequest, so the credential on the client's
  // context must stay unused.
  SSL_CTX_set_verify(server_.get(), SSL_VERIFY_NONE, nullptr);
  test::MemoryTls tls(client_.get(), server_.get());
  ASSERT_TRUE(tls.handshake()) << tls.failure();
  EXPECT_EQ(SSL_get0_peer_certificate(tls.server()), nullptr);
}

}  // namespace
}  // namespace varlow
