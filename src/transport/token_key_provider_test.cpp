// The signer key inside OpenSSL: what libcrypto and libssl learn about it, signatures that reach
// the signer exactly once with the hash and PSS request asked for, a real TLS 1.2 handshake that
// signs its CertificateVerify through it, and OpenSSL's own RSA still serving verification.

#include "transport/token_key_provider.hpp"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/c_callback.hpp"
#include "base/hash.hpp"
#include "base/openssl_ptr.hpp"
#include "support/memory_tls.hpp"
#include "support/software_signer.hpp"
#include "support/test_pki.hpp"

namespace varlow {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::SoftwareSigner;

// Passes neither an issuer nor a signing key, unlike the leaf certificate further down, which
// names both to be signed by another key.
X509Ptr selfSigned(EVP_PKEY* key, const std::string& cn) {
  return testpki::parse(testpki::makeCertificate({.subject = {{"CN", cn}}, .key = key}));
}

class TokenKeyTest : public ::testing::Test {
 protected:
  // The key as a connection holds it: its own, bound to the connection's slot.
  void SetUp() override {
    auto shared = makeSignerKey(signer_);
    ASSERT_TRUE(shared) << shared.error().text;
    auto key = connectionKey(shared->get(), &slot_);
    ASSERT_TRUE(key) << key.error().text;
    ASSERT_NE(key->get(), shared->get());
    key_ = std::move(*key);
  }
  void TearDown() override { ERR_clear_error(); }

  SoftwareSigner signer_{testpki::rsaKey(0, 2048)};
  CallbackSlot slot_;
  EvpPkeyPtr key_;
};

TEST_F(TokenKeyTest, ShowsTheCertificatesPublicKeyAndNeverItsPrivateHalf) {
  EXPECT_TRUE(EVP_PKEY_is_a(key_.get(), "RSA"));
  EXPECT_EQ(EVP_PKEY_get_bits(key_.get()), 2048);
  // The size is the length of one signature, 2048 / 8 = 256 bytes, which callers use to allocate
  // their buffers.
  EXPECT_EQ(EVP_PKEY_get_size(key_.get()), 256);
  // 112 bits is the standard strength of a 2048-bit RSA key. libssl compares this figure with its
  // security level before it accepts a key.
  EXPECT_EQ(EVP_PKEY_get_security_bits(key_.get()), 112);

  const X509Ptr own = selfSigned(testpki::rsaKey(0, 2048), "own");
  const X509Ptr other = selfSigned(testpki::rsaKey(1, 2048), "other");
  // The two operands can live in different providers, so OpenSSL has to carry the public half from
  // one to the other. Both argument orders are tried because the order can decide which side
  // exports first. Only 1 means equal; 0 and the negative results all count as "not equal" here.
  EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(own.get()), key_.get()), 1);
  EXPECT_EQ(EVP_PKEY_eq(key_.get(), X509_get0_pubkey(own.get())), 1);
  EXPECT_NE(EVP_PKEY_eq(X509_get0_pubkey(other.get()), key_.get()), 1);
  // This compares public halves only, which is why it can succeed with a key that has no private
  // part to show. libssl makes the same check when a certificate and a key are installed together.
  EXPECT_EQ(X509_check_private_key(own.get(), key_.get()), 1);
  EXPECT_NE(X509_check_private_key(other.get(), key_.get()), 1);

  OSSL_PARAM* exported = nullptr;
  // A key pair export includes the private half and must be refused, while the public half alone
  // can be exported right after.
  EXPECT_NE(EVP_PKEY_todata(key_.get(), EVP_PKEY_KEYPAIR, &exported), 1);
  ASSERT_EQ(EVP_PKEY_todata(key_.get(), EVP_PKEY_PUBLIC_KEY, &exported), 1);
  BIGNUM* n = nullptr;
  BIGNUM* expected = nullptr;
  // With a null target, OpenSSL allocates the BIGNUM itself; the two owners below free what these
  // calls return.
  EXPECT_EQ(OSSL_PARAM_get_BN(OSSL_PARAM_locate(exported, OSSL_PKEY_PARAM_RSA_N), &n), 1);
  EXPECT_EQ(EVP_PKEY_get_bn_param(signer_.Public(), OSSL_PKEY_PARAM_RSA_N, &expected), 1);
  const BignumPtr n_owner(n);
  const BignumPtr expected_owner(expected);
  EXPECT_EQ(BN_cmp(n, expected), 0);
  OSSL_PARAM_free(exported);
  // Describing, comparing and exporting the key are all answered without a signature.
  EXPECT_TRUE(signer_.calls().empty());
}

TEST_F(TokenKeyTest, TakesNoKeyWithoutASigner) {
  // A plain RSA public key, as OpenSSL would offer it to our key manager when comparing keys.
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(signer_.Public(), OSSL_PKEY_PARAM_RSA_N, &n), 1);
  const BignumPtr n_owner(n);
  ASSERT_EQ(EVP_PKEY_get_bn_param(signer_.Public(), OSSL_PKEY_PARAM_RSA_E, &e), 1);
  const BignumPtr e_owner(e);
  // The builder keeps only pointers to `n` and `e` until `OSSL_PARAM_BLD_to_param` runs, so both
  // numbers must stay alive up to there.
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, n);
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, e);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
  // The property query is needed to reach our key manager: a plain fetch of "RSA" would prefer the
  // default provider.
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", "provider=tokenkey"));
  ASSERT_TRUE(ctx);
  EVP_PKEY* imported = nullptr;
  // Starting the import is allowed; it is the import of the key data that has to fail.
  EXPECT_EQ(EVP_PKEY_fromdata_init(ctx.get()), 1);
  EXPECT_NE(EVP_PKEY_fromdata(ctx.get(), &imported, EVP_PKEY_PUBLIC_KEY, params), 1);
  EXPECT_EQ(imported, nullptr);
  EVP_PKEY_free(imported);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(build);

  // The other way to ask for an unusable key: there is a signer, but its public key is an EC key.
  // `makeSignerKey` must answer with its own error text.
  SoftwareSigner ec(testpki::ecKey());
  auto refused = makeSignerKey(ec);
  EXPECT_EQ(refused ? "" : refused.error().text, "token key: the signer's public key is not RSA");
}

// For a single parameter, pass `OSSL_PARAM_END` as `p1`; the array then simply ends one entry
// earlier. The parameters point at the caller's values, which must live until this returns.
bool setParams(EVP_PKEY_CTX* ctx, OSSL_PARAM p0, OSSL_PARAM p1) {
  OSSL_PARAM params[] = {p0, p1, OSSL_PARAM_END};
  return EVP_PKEY_CTX_set_params(ctx, params) == 1;
}

// The default provider's RSA verification of `signature` over `message`: PKCS#1 v1.5, or PSS
// with MGF1 over the same hash and salt length `salt`.
bool verifies(EVP_PKEY* key, const char* md, std::optional<int> salt, const Bytes& message,
              const Bytes& signature) {
  // The digest context owns `pctx`, so only the context is freed.
  CPtr<EVP_MD_CTX, EVP_MD_CTX_free> ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  // The provider is pinned so that the check is independent of the code under test. Without `salt`
  // the padding calls are skipped and OpenSSL's default, PKCS#1 v1.5, applies. With it, the
  // padding is set first, because OpenSSL's RSA accepts a salt length only in PSS mode.
  if (EVP_DigestVerifyInit_ex(ctx.get(), &pctx, md, nullptr, "provider=default", key, nullptr) !=
          1 ||
      (salt && (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
                EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, *salt) != 1))) {
    return false;
  }
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

// PSS padding with the salt length `kSalt` (a length or a RSA_PSS_SALTLEN_* value), asked for by
// ctrl.
template <int kSalt>
bool pssByCtrl(EVP_PKEY_CTX* c) {
  // The salt is a template argument so that each instance is a plain function that fits the
  // `setup` pointer of the case table, which a capturing lambda would not.
  return EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(c, kSalt) == 1;
}

TEST_F(TokenKeyTest, SignsOnceThroughTheSignerWithTheHashAndSaltAsked) {
  struct Case {
    const char* label;
    const char* md;
    Hash hash;
    bool (*setup)(EVP_PKEY_CTX*);
    std::optional<long> salt;  // the PSS salt length the signer receives; none: PKCS#1 v1.5
  };
  static const Case kCases[] = {
      {"PKCS#1 SHA-256 by default", "SHA2-256", Hash::kSha256, [](EVP_PKEY_CTX*) { return true; },
       std::nullopt},
      {"PKCS#1 SHA-384 by ctrl", "SHA2-384", Hash::kSha384,
       [](EVP_PKEY_CTX* c) { return EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING) == 1; },
       std::nullopt},
      {"PKCS#1 SHA-512 by name", "SHA512", Hash::kSha512,
       [](EVP_PKEY_CTX* c) {
         return setParams(
             c, OSSL_PARAM_construct_utf8_string("pad-mode", const_cast<char*>("pkcs1"), 0),
             OSSL_PARAM_END);
       },
       std::nullopt},
      // As libssl asks for rsa_pss_rsae_*: the padding as an integer, the salt as "digest".
      {"PSS SHA-256 salt digest", "SHA256", Hash::kSha256, pssByCtrl<RSA_PSS_SALTLEN_DIGEST>,
       RSA_PSS_SALTLEN_DIGEST},
      {"PSS SHA-384 salt auto", "SHA2-384", Hash::kSha384,
       [](EVP_PKEY_CTX* c) {
         return setParams(
             c, OSSL_PARAM_construct_utf8_string("pad-mode", const_cast<char*>("pss"), 0),
             OSSL_PARAM_construct_utf8_string("saltlen", const_cast<char*>("auto"), 0));
       },
       RSA_PSS_SALTLEN_AUTO},
      {"PSS SHA-512 salt max", "SHA2-512", Hash::kSha512, pssByCtrl<RSA_PSS_SALTLEN_MAX>,
       RSA_PSS_SALTLEN_MAX},
      {"PSS SHA-256 salt 20", "SHA2-256", Hash::kSha256,
       [](EVP_PKEY_CTX* c) {
         return setParams(c,
                          OSSL_PARAM_construct_utf8_string("pad-mode", const_cast<char*>("pss"), 0),
                          OSSL_PARAM_construct_utf8_string("saltlen", const_cast<char*>("20"), 0));
       },
       20},
      {"PSS SHA-256 integer -1", "SHA2-256", Hash::kSha256,
       [](EVP_PKEY_CTX* c) {
         int mode = RSA_PKCS1_PSS_PADDING;
         int salt = -1;
         return setParams(c, OSSL_PARAM_construct_int("pad-mode", &mode),
                          OSSL_PARAM_construct_int("saltlen", &salt));
       },
       -1},
  };
  const Bytes message(1000, 0x5a);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    const std::size_t calls_before = signer_.calls().size();
    CPtr<EVP_MD_CTX, EVP_MD_CTX_free> ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;
    ASSERT_EQ(EVP_DigestSignInit_ex(ctx.get(), &pctx, c.md, nullptr, nullptr, key_.get(), nullptr),
              1);
    ASSERT_TRUE(c.setup(pctx));

    std::size_t length = 0;
    ASSERT_EQ(EVP_DigestSign(ctx.get(), nullptr, &length, message.data(), message.size()), 1);
    EXPECT_EQ(length, 256u);
    EXPECT_EQ(signer_.calls().size(), calls_before);

    Bytes signature(length);
    ASSERT_EQ(EVP_DigestSign(ctx.get(), signature.data(), &length, message.data(), message.size()),
              1);
    signature.resize(length);
    const HashInfo& hash = *findHash(c.hash);
    std::optional<int> salt;
    if (c.salt) salt = static_cast<int>(pssSaltLength(hash, *c.salt));
    EXPECT_TRUE(verifies(signer_.Public(), hash.opensslName, salt, message, signature));

    const auto calls = signer_.calls();
    ASSERT_EQ(calls.size(), calls_before + 1);
    ASSERT_TRUE(calls.back().options);
    EXPECT_EQ(calls.back().options->hash, c.hash);
    EXPECT_EQ(calls.back().digest.size(), hash.size);
    ASSERT_EQ(calls.back().options->pss.has_value(), c.salt.has_value());
    if (c.salt) {
      EXPECT_EQ(calls.back().options->pss->saltLength, *c.salt);
    }
  }
  EXPECT_FALSE(slot_.takeRefusal());
  EXPECT_FALSE(slot_.faulted());
}

TEST_F(TokenKeyTest, RefusesDigestsItCannotServeWithoutAskingTheSigner) {
  // The truncated variants matter because SHA2-512/256 also yields 32 bytes, so length alone could
  // not tell it from SHA-256. Refusal comes at initialisation, before any data is hashed.
  for (const char* md : {"MD5", "SHA2-512/224", "SHA2-512/256", "no-such-digest"}) {
    SCOPED_TRACE(md);
    CPtr<EVP_MD_CTX, EVP_MD_CTX_free> ctx(EVP_MD_CTX_new());
    EXPECT_NE(EVP_DigestSignInit_ex(ctx.get(), nullptr, md, nullptr, nullptr, key_.get(), nullptr),
              1);
  }
  EXPECT_TRUE(signer_.calls().empty());
}

TEST_F(TokenKeyTest, KeepsTheSignersErrorInTheConnectionsSlot) {
  signer_.failWith = Error{"CKR_DEVICE_REMOVED: o token foi removido", 0x32};
  CPtr<EVP_MD_CTX, EVP_MD_CTX_free> ctx(EVP_MD_CTX_new());
  ASSERT_EQ(
      EVP_DigestSignInit_ex(ctx.get(), nullptr, "SHA2-256", nullptr, nullptr, key_.get(), nullptr),
      1);
  const Bytes message(10, 1);
  Bytes signature(256);
  std::size_t length = signature.size();
  EXPECT_NE(EVP_DigestSign(ctx.get(), signature.data(), &length, message.data(), message.size()),
            1);
  auto error = slot_.takeRefusal();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->text, "CKR_DEVICE_REMOVED: o token foi removido");
  EXPECT_EQ(error->rv, 0x32u);
  EXPECT_FALSE(slot_.takeRefusal());

  // A signature that does not fit the space OpenSSL offers is refused, not cut.
  signer_.failWith.reset();
  length = 100;
  EXPECT_NE(EVP_DigestSign(ctx.get(), signature.data(), &length, message.data(), message.size()),
            1);
  error = slot_.takeRefusal();
  EXPECT_EQ(error ? error->text : "",
            "token key: the signer returned 256 signature bytes, more than the 100 expected");
  EXPECT_EQ(signer_.calls().size(), 2u);
  EXPECT_FALSE(slot_.faulted());
}

// A signer that throws fails the signature inside OpenSSL; the exception waits in the slot and
// comes out as itself once the OpenSSL call has returned. A key of no connection only fails.
TEST_F(TokenKeyTest, ASignerThatThrowsFailsTheSignatureAndLeavesTheFaultInTheSlot) {
  signer_.throwWith = "signer fault";
  auto shared = makeSignerKey(signer_);
  ASSERT_TRUE(shared) << shared.error().text;
  for (EVP_PKEY* key : {key_.get(), shared->get()}) {
    SCOPED_TRACE(key == key_.get() ? "the connection's key" : "a key of no connection");
    CPtr<EVP_MD_CTX, EVP_MD_CTX_free> ctx(EVP_MD_CTX_new());
    ASSERT_EQ(EVP_DigestSignInit_ex(ctx.get(), nullptr, "SHA2-256", nullptr, nullptr, key, nullptr),
              1);
    const Bytes message(10, 1);
    Bytes signature(256);
    std::size_t length = signature.size();
    EXPECT_NE(EVP_DigestSign(ctx.get(), signature.data(), &length, message.data(), message.size()),
              1);
    EXPECT_FALSE(slot_.takeRefusal());
    if (key != key_.get()) {
      EXPECT_FALSE(slot_.faulted());
      continue;
    }
    ASSERT_TRUE(slot_.faulted());
    try {
      slot_.rethrowFault();
      ADD_FAILURE() << "nothing was rethrown";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "signer fault");
    }
    EXPECT_FALSE(slot_.faulted());
  }
}

// OpenSSL's own RSA, through the preference for the default provider, still verifies
// certificates that were parsed after our provider was loaded.
TEST_F(TokenKeyTest, DefaultProviderStillVerifiesCertificates) {
  EVP_PKEY* ca_key = testpki::rsaKey(2, 2048);
  const X509Ptr ca = selfSigned(ca_key, "CA");
  const X509Ptr leaf =
      testpki::parse(testpki::makeCertificate({.subject = {{"CN", "leaf"}},
                                               .issuer = testpki::Name{{"CN", "CA"}},
                                               .key = testpki::rsaKey(3, 2048),
                                               .signingKey = ca_key}));
  EXPECT_EQ(X509_verify(leaf.get(), X509_get0_pubkey(ca.get())), 1);
  // The counter-check: the leaf was signed by the CA's key, so its own public key must not verify
  // it.
  EXPECT_NE(X509_verify(leaf.get(), X509_get0_pubkey(leaf.get())), 1);
  EXPECT_TRUE(signer_.calls().empty());
}

// A client and a server in memory over a BIO pair, TLS 1.2 only. The server asks for a client
// certificate with the given signature schemes; the client presents its certificate with our key
// and verifies the server's certificate with the default provider.
class TlsHandshake : public TokenKeyTest {
 protected:
  // Returns whether the handshake completed. The `EXPECT` checks on the setup do not stop it, so a
  // broken setup shows up as failures of its own besides the result.
  bool handshake(const char* server_sigalgs) {
    EVP_PKEY* server_key = testpki::rsaKey(4, 2048);
    const X509Ptr server_cert = selfSigned(server_key, "server");
    // Must be made from the signer's key, otherwise libssl refuses `key_` as not matching the
    // certificate.
    const X509Ptr client_cert = selfSigned(testpki::rsaKey(0, 2048), "client");

    SslCtxPtr server_ctx(SSL_CTX_new(TLS_server_method()));
    SslCtxPtr client_ctx(SSL_CTX_new(TLS_client_method()));
    if (!server_ctx || !client_ctx) return false;
    for (SSL_CTX* ctx : {server_ctx.get(), client_ctx.get()}) {
      // TLS 1.3 does not allow PKCS#1 v1.5 in CertificateVerify, so the `rsa_pkcs1_*` cases depend
      // on this pin.
      SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
      SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    }
    EXPECT_EQ(SSL_CTX_use_certificate(server_ctx.get(), server_cert.get()), 1);
    // The server signs with an ordinary key, so its own handshake signature does not appear in
    // `signer_.calls()`.
    EXPECT_EQ(SSL_CTX_use_PrivateKey(server_ctx.get(), server_key), 1);
    EXPECT_EQ(SSL_CTX_set1_client_sigalgs_list(server_ctx.get(), server_sigalgs), 1);
    // The client's self-signed certificate is welcome; what matters is its CertificateVerify.
    SSL_CTX_set_verify(server_ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                       [](int, X509_STORE_CTX*) { return 1; });
    SSL_CTX_set_verify(client_ctx.get(), SSL_VERIFY_PEER, nullptr);
    // The server's certificate is self-signed, so the client can accept it only as a trust anchor
    // of its own store.
    X509_STORE_add_cert(SSL_CTX_get_cert_store(client_ctx.get()), server_cert.get());

    test::MemoryTls tls(client_ctx.get(), server_ctx.get());
    EXPECT_EQ(SSL_use_certificate(tls.client(), client_cert.get()), 1);
    EXPECT_EQ(SSL_use_PrivateKey(tls.client(), key_.get()), 1);
    const bool done = tls.handshake();
    // Holds even when the signer fails, because the client checks the server's certificate before
    // it signs its CertificateVerify.
    EXPECT_EQ(SSL_get_verify_result(tls.client()), X509_V_OK);
    return done;
  }
};

TEST_F(TlsHandshake, SignsCertificateVerifyWithTheSchemeTheServerAsks) {
  struct Case {
    const char* sigalgs;
    Hash hash;
    std::optional<long> salt;  // none: PKCS#1 v1.5
  };
  static const Case kCases[] = {
      {"rsa_pss_rsae_sha256", Hash::kSha256, RSA_PSS_SALTLEN_DIGEST},
      {"rsa_pss_rsae_sha512", Hash::kSha512, RSA_PSS_SALTLEN_DIGEST},
      {"rsa_pkcs1_sha384", Hash::kSha384, std::nullopt},
      // The server's first scheme wins.
      {"rsa_pkcs1_sha512:rsa_pss_rsae_sha256", Hash::kSha512, std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.sigalgs);
    const std::size_t calls_before = signer_.calls().size();
    EXPECT_TRUE(handshake(c.sigalgs)) << ERR_reason_error_string(ERR_peek_error());
    const auto calls = signer_.calls();
    ASSERT_EQ(calls.size(), calls_before + 1);
    ASSERT_TRUE(calls.back().options);
    EXPECT_EQ(calls.back().options->hash, c.hash);
    ASSERT_EQ(calls.back().options->pss.has_value(), c.salt.has_value());
    if (c.salt) {
      EXPECT_EQ(calls.back().options->pss->saltLength, *c.salt);
      EXPECT_EQ(pssSaltLength(*findHash(c.hash), *c.salt), findHash(c.hash)->size);
    }
    EXPECT_FALSE(slot_.takeRefusal());
    ERR_clear_error();
  }
}

TEST_F(TlsHandshake, FailsWithTheSignersErrorKept) {
  signer_.failWith = Error{"CKR_DEVICE_ERROR: falha no token", 0x30};
  EXPECT_FALSE(handshake("rsa_pss_rsae_sha256"));
  EXPECT_EQ(signer_.calls().size(), 1u);
  auto error = slot_.takeRefusal();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->text, "CKR_DEVICE_ERROR: falha no token");
}

}  // namespace
}  // namespace varlow
