#include "platform/trust_store.hpp"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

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
  X509Ptr issue(const std::string& host, std::time_t not_before = std::time(nullptr) - 86400,
                std::time_t not_after = std::time(nullptr) + 86400) const {
    return testpki::parse(testpki::makeCertificate({.subject = {{"CN", host}},
                                                    .issuer = name,
                                                    .key = testpki::rsaKey(9),
                                                    .signingKey = key,
                                                    .notBefore = not_before,
                                                    .notAfter = not_after,
                                                    .serial = 7,
                                                    .subjectAltName = "DNS:" + host}));
  }
};

#ifndef _WIN32
// A PEM file of `certificates`, with `before` written ahead of them as it stands.
void writeBundle(const std::filesystem::path& path, const std::vector<X509*>& certificates,
                 const std::string& before = "") {
  FILE* out = std::fopen(path.string().c_str(), "w");
  ASSERT_NE(out, nullptr);
  std::fputs(before.c_str(), out);
  for (X509* certificate : certificates) PEM_write_X509(out, certificate);
  std::fclose(out);
}

// A folder as `openssl rehash` leaves it: each certificate in a file named after its subject.
void writeHashedDirectory(const std::filesystem::path& dir, const std::vector<X509*>& certificates) {
  std::filesystem::create_directories(dir);
  for (X509* certificate : certificates) {
    char name[32];
    std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(certificate));
    writeBundle(dir / name, {certificate});
  }
}

// What the system's bundle holds, so that the trust store is shaped like a user's.
std::string systemRoots() {
  std::ifstream in(X509_get_default_cert_file(), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The verifier's verdict on `leaf` for `host`, against the trust that loadSystemTrust gives a
// new context under the current environment; `stored` gets the number of certificates the store
// holds after the verification.
int verdictOf(X509* leaf, const char* host, std::size_t* stored = nullptr) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  EXPECT_TRUE(ctx);
  auto loaded = loadSystemTrust(ctx.get());
  EXPECT_TRUE(loaded) << loaded.error().text;
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
  StoreCtxPtr verify(X509_STORE_CTX_new());
  EXPECT_EQ(X509_STORE_CTX_init(verify.get(), store, leaf, nullptr), 1);
  X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(verify.get()), host, 0);
  const int ok = X509_verify_cert(verify.get());
  const int verdict = X509_STORE_CTX_get_error(verify.get());
  EXPECT_EQ(ok == 1, verdict == X509_V_OK);
  if (stored) *stored = static_cast<std::size_t>(sk_X509_OBJECT_num(X509_STORE_get0_objects(store)));
  return verdict;
}

// OpenSSL's default locations are what the system trusts: a bundle file (SSL_CERT_FILE) and a
// hashed directory (SSL_CERT_DIR), alone or together; a missing one adds nothing. The bundle is
// the system's own roots with the test's authority after a block that does not parse.
TEST(TrustStore, TrustsTheAuthoritiesOfTheBundleAndTheHashedDirectory) {
  const Issuer in_file{{{"CN", "Bundle Test Root"}}, testpki::rsaKey(0)};
  const Issuer in_directory{{{"CN", "Directory Test Root"}}, testpki::rsaKey(1)};
  const Issuer unknown{{{"CN", "Unknown Test Root"}}, testpki::rsaKey(2)};

  const auto dir = test::makeTempDir("varlow-trust");
  const auto bundle = dir / "roots.pem";
  const auto hashed = dir / "hashed";
  const auto empty = dir / "empty";
  std::filesystem::create_directories(empty);
  writeBundle(bundle, {in_file.certificate().get()},
              systemRoots() + "-----BEGIN CERTIFICATE-----\nbm90IGRlcg==\n-----END CERTIFICATE-----\n");
  writeHashedDirectory(hashed, {in_directory.certificate().get()});
  const std::time_t now = std::time(nullptr);

  struct Setup {
    const char* name;
    std::filesystem::path file, directory;
    std::vector<const Issuer*> trusted;
  };
  const Setup setups[] = {
      {"bundle file", bundle, empty, {&in_file}},
      {"hashed directory", dir / "missing.pem", hashed, {&in_directory}},
      {"both", bundle, hashed, {&in_file, &in_directory}},
  };
  const auto saved_file = test::getEnv("SSL_CERT_FILE");
  const auto saved_dir = test::getEnv("SSL_CERT_DIR");
  for (const Setup& setup : setups) {
    SCOPED_TRACE(setup.name);
    test::setEnv("SSL_CERT_FILE", setup.file.string());
    test::setEnv("SSL_CERT_DIR", setup.directory.string());
    for (const Issuer* trusted : setup.trusted) {
      SCOPED_TRACE(trusted->name.front().value);
      struct Case {
        const char* name;
        X509Ptr leaf;
        int verdict;
      };
      Case cases[] = {
          {"trusted", trusted->issue("server.test"), X509_V_OK},
          {"untrusted", unknown.issue("server.test"), X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
          {"another host", trusted->issue("other.test"), X509_V_ERR_HOSTNAME_MISMATCH},
          {"expired", trusted->issue("server.test", now - 2 * 86400, now - 86400),
           X509_V_ERR_CERT_HAS_EXPIRED},
      };
      for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t stored = 0;
        EXPECT_EQ(verdictOf(c.leaf.get(), "server.test", &stored), c.verdict);
        // Only what the chain asked for was decoded, not the hundred and more system roots.
        EXPECT_LE(stored, 1u);
      }
    }
  }
  test::restoreEnv("SSL_CERT_FILE", saved_file);
  test::restoreEnv("SSL_CERT_DIR", saved_dir);
  std::filesystem::remove_all(dir);
}

// A bundle's authority is found by the name OpenSSL compares, not by its bytes; and when the
// bundle holds several certificates of one subject, all of them are offered to the verifier,
// which takes the one still valid.
TEST(TrustStore, BundleLookupFindsEveryCertificateOfTheSubjectAsOpenSslComparesIt) {
  EVP_PKEY* root_key = testpki::rsaKey(3);
  const auto root = [&](int type, std::time_t not_after) {
    return testpki::parse(testpki::makeCertificate({.subject = {{"CN", "Spelled  Test ROOT", type}},
                                                    .key = root_key,
                                                    .notAfter = not_after,
                                                    .ca = true,
                                                    .keyUsage = KU_KEY_CERT_SIGN}));
  };
  const std::time_t now = std::time(nullptr);
  X509Ptr printable = root(V_ASN1_PRINTABLESTRING, now + 86400);
  X509Ptr expired = root(V_ASN1_UTF8STRING, now - 3600);
  X509Ptr valid = root(V_ASN1_UTF8STRING, now + 86400);
  // Issued under the same name spelled otherwise: lower case, one blank, another string type.
  const Issuer spelled{{{"CN", "spelled test root", V_ASN1_UTF8STRING}}, root_key};

  const auto dir = test::makeTempDir("varlow-trust");
  const auto saved_file = test::getEnv("SSL_CERT_FILE");
  const auto saved_dir = test::getEnv("SSL_CERT_DIR");
  test::setEnv("SSL_CERT_DIR", (dir / "none").string());
  struct Case {
    const char* name;
    std::vector<X509*> bundle;
  };
  const Case cases[] = {
      {"PrintableString, other case and blanks", {printable.get()}},
      {"an expired copy first, then a valid one", {expired.get(), valid.get()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = dir / "roots.pem";
    writeBundle(file, c.bundle);
    test::setEnv("SSL_CERT_FILE", file.string());
    EXPECT_EQ(verdictOf(spelled.issue("server.test").get(), "server.test"), X509_V_OK);
  }
  test::restoreEnv("SSL_CERT_FILE", saved_file);
  test::restoreEnv("SSL_CERT_DIR", saved_dir);
  std::filesystem::remove_all(dir);
}
#endif

}  // namespace
}  // namespace varlow::platform
