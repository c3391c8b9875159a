#include "platform/trust_store.hpp"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "base/openssl_ptr.hpp"
#include "support/test_os.hpp"
#include "support/test_pki.hpp"
#ifdef _WIN32
#include "support/windows_root_store.hpp"
#endif

namespace varlow::platform {
namespace {

using StoreCtxPtr = CPtr<X509_STORE_CTX, X509_STORE_CTX_free>;

// A certificate authority made for this test, and a server certificate it issued.
struct Issuer {
  testpki::Name name;
  EVP_PKEY* key;
  X509Ptr certificate() const {
    return testpki::parse(testpki::makeCertificate(
        {.subject = name, .key = key, .ca = true, .keyUsage = KU_KEY_CERT_SIGN}));
  }
  X509Ptr issue(const std::string& host) const {
    return testpki::parse(testpki::makeCertificate({.subject = {{"CN", host}},
                                                    .issuer = name,
                                                    .key = testpki::rsaKey(2),
                                                    .signingKey = key,
                                                    .serial = 7}));
  }
};

#ifdef _WIN32
// Windows' trust is its ROOT store (through CryptoAPI): an authority added there is trusted,
// one that is not there is not.
TEST(TrustStore, TrustsTheAuthoritiesOfTheRootStore) {
  const Issuer trusted{{{"CN", "Trusted Test Root"}}, testpki::rsaKey(0)};
  const Issuer unknown{{{"CN", "Unknown Test Root"}}, testpki::rsaKey(1)};
  test::RootStoreEntry entry(trusted.certificate().get());
#else
// OpenSSL's default locations are what the system trusts; the environment points them at a
// file of our own, so only its authority is trusted and one the file lacks is not.
TEST(TrustStore, TrustsTheAuthoritiesOfTheDefaultLocations) {
  const Issuer trusted{{{"CN", "Trusted Test Root"}}, testpki::rsaKey(0)};
  const Issuer unknown{{{"CN", "Unknown Test Root"}}, testpki::rsaKey(1)};

  const auto dir = test::makeTempDir("varlow-trust");
  const std::string file = (dir / "roots.pem").string();
  {
    FILE* out = std::fopen(file.c_str(), "w");
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(PEM_write_X509(out, trusted.certificate().get()), 1);
    std::fclose(out);
  }
  test::setEnv("SSL_CERT_FILE", file);
  test::setEnv("SSL_CERT_DIR", dir.string());  // holds no hashed names: adds nothing
#endif

  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  ASSERT_TRUE(ctx);
  auto loaded = loadSystemTrust(ctx.get());
  ASSERT_TRUE(loaded) << loaded.error().text;

  struct Case {
    const char* name;
    const Issuer& issuer;
    int verdict;
  };
  const Case cases[] = {
      {"issued by the trusted root", trusted, X509_V_OK},
      {"issued by an unknown root", unknown, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    X509Ptr leaf = c.issuer.issue("server.test");
    StoreCtxPtr verify(X509_STORE_CTX_new());
    ASSERT_EQ(X509_STORE_CTX_init(verify.get(), SSL_CTX_get_cert_store(ctx.get()), leaf.get(),
                                  nullptr),
              1);
    EXPECT_EQ(X509_verify_cert(verify.get()), c.verdict == X509_V_OK ? 1 : 0);
    EXPECT_EQ(X509_STORE_CTX_get_error(verify.get()), c.verdict);
  }

#ifndef _WIN32
  test::unsetEnv("SSL_CERT_FILE");
  test::unsetEnv("SSL_CERT_DIR");
  std::filesystem::remove_all(dir);
#endif
}

}  // namespace
}  // namespace varlow::platform
