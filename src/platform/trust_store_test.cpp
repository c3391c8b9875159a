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
#include <optional>
#include <string>
#include <vector>

#include "base/openssl_ptr.hpp"
#include "support/memory_tls.hpp"
#include "support/test_os.hpp"
#include "support/test_pki.hpp"
#ifdef _WIN32
#include "platform/wide_text.hpp"
#include "support/windows_root_store.hpp"
#endif

namespace varlow::platform {
namespace {

// The server's key in every case; 2048 bits, so that only what a case changes is refused.
EVP_PKEY* serverKey() { return testpki::rsaKey(9, 2048); }

// A certificate authority made for this test: a root, or an intermediate under `parent`.
struct Issuer {
  testpki::Name name;
  EVP_PKEY* key;
  const Issuer* parent = nullptr;
  X509Ptr certificate() const {
    return testpki::parse(
        testpki::makeCertificate({.subject = name,
                                  .issuer = parent ? std::optional(parent->name) : std::nullopt,
                                  .key = key,
                                  .signingKey = parent ? parent->key : nullptr,
                                  .ca = true,
                                  .keyUsage = KU_KEY_CERT_SIGN}));
  }
  // A server certificate for `host`.
  X509Ptr issue(const std::string& host, std::time_t not_after = std::time(nullptr) + 86400,
                const char* digest = "SHA256") const {
    return testpki::parse(testpki::makeCertificate({.subject = {{"CN", host}},
                                                    .issuer = name,
                                                    .key = serverKey(),
                                                    .signingKey = key,
                                                    .notBefore = not_after - 2 * 86400,
                                                    .notAfter = not_after,
                                                    .digest = digest,
                                                    .serial = 7,
                                                    .subjectAltName = "DNS:" + host}));
  }
};

// Why a client with the system's trust refuses a server that presents `chain` (leaf first) for
// "server.test", in trustFailure's words; "" when the handshake succeeds. `stored` gets the
// number of certificates the client's store holds afterwards.
std::string refusalOf(const std::vector<X509*>& chain, std::size_t* stored = nullptr) {
  SslCtxPtr client(SSL_CTX_new(TLS_client_method()));
  SslCtxPtr server(SSL_CTX_new(TLS_server_method()));
  if (!client || !server) return "no context";
  // The bridge's security level: a 1024-bit authority key is allowed, a SHA-1 signature is not.
  SSL_CTX_set_security_level(client.get(), 1);
  SSL_CTX_set_verify(client.get(), SSL_VERIFY_PEER, nullptr);
  auto loaded = loadSystemTrust(client.get());
  if (!loaded) return loaded.error().text;
  SSL_CTX_set_security_level(server.get(), 0);  // the server serves whatever it is given
  SSL_CTX_use_certificate(server.get(), chain.front());
  SSL_CTX_use_PrivateKey(server.get(), serverKey());
  for (std::size_t i = 1; i < chain.size(); ++i) SSL_CTX_add1_chain_cert(server.get(), chain[i]);

  test::MemoryTls tls(client.get(), server.get());
  SSL_set1_host(tls.client(), "server.test");
  const bool connected = tls.handshake();
  std::string refused = trustFailure(tls.client());
  EXPECT_EQ(connected, refused.empty()) << tls.failure();
  if (stored) {
    *stored = static_cast<std::size_t>(
        sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(client.get()))));
  }
  return refused;
}

// The cases every system's trust must tell apart, `trusted` being an authority it trusts.
struct Case {
  const char* name;
  std::vector<X509Ptr> chain;
  std::string refusal;  // "" when trusted
};
struct Verdicts {
  std::string untrusted, another_host, expired, weak_signature;
};

std::vector<Case> commonCases(const Issuer& trusted, const Verdicts& verdicts) {
  static const Issuer unknown{{{"CN", "Unknown Test Root"}}, testpki::rsaKey(2)};
  const Issuer intermediate{{{"CN", "Intermediate Test CA"}}, testpki::rsaKey(4), &trusted};
  std::vector<Case> cases;
  const auto add = [&](const char* name, std::string refusal, auto... certificates) {
    Case c{name, {}, std::move(refusal)};
    (c.chain.push_back(std::move(certificates)), ...);
    cases.push_back(std::move(c));
  };
  const std::time_t now = std::time(nullptr);
  add("trusted", "", trusted.issue("server.test"));
  add("through the intermediate the server sent", "", intermediate.issue("server.test"),
      intermediate.certificate());
  add("untrusted", verdicts.untrusted, unknown.issue("server.test"));
  add("another host", verdicts.another_host, trusted.issue("other.test"));
  add("expired", verdicts.expired, trusted.issue("server.test", now - 86400));
  add("signed with SHA-1", verdicts.weak_signature,
      trusted.issue("server.test", now + 86400, "SHA1"));
  return cases;
}

#ifdef _WIN32
// Windows judges the server itself: an authority of the ROOT store is trusted, and a
// self-signed certificate that is only in the CA store, which any program of the user may write,
// is not a trust anchor.
TEST(TrustStore, TheSystemJudgesTheServer) {
  const Issuer trusted{{{"CN", "Windows Root Test CA"}}, testpki::rsaKey(0)};
  const Issuer ca_store_only{{{"CN", "CA Store Only Test CA"}}, testpki::rsaKey(1)};
  const test::SystemStoreEntry root(trusted.certificate().get(), L"Root");
  const test::SystemStoreEntry intermediate_only(ca_store_only.certificate().get(), L"CA");

  const std::string untrusted_root = systemMessage(static_cast<DWORD>(CERT_E_UNTRUSTEDROOT));
  std::vector<Case> cases =
      commonCases(trusted, {.untrusted = systemMessage(static_cast<DWORD>(CERT_E_CHAINING)),
                            .another_host = systemMessage(static_cast<DWORD>(CERT_E_CN_NO_MATCH)),
                            .expired = systemMessage(static_cast<DWORD>(CERT_E_EXPIRED)),
                            .weak_signature = "CA signature digest algorithm too weak"});
  cases.push_back({"self-signed authority only in the CA store", {}, untrusted_root});
  cases.back().chain.push_back(ca_store_only.issue("server.test"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<X509*> chain;
    for (const X509Ptr& certificate : c.chain) chain.push_back(certificate.get());
    EXPECT_EQ(refusalOf(chain), c.refusal);
  }
}
#else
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
void writeHashedDirectory(const std::filesystem::path& dir,
                          const std::vector<X509*>& certificates) {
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

// The environment's trust locations for as long as the object lives.
class TrustLocations {
 public:
  TrustLocations() : file_(test::getEnv("SSL_CERT_FILE")), dir_(test::getEnv("SSL_CERT_DIR")) {}
  ~TrustLocations() {
    test::restoreEnv("SSL_CERT_FILE", file_);
    test::restoreEnv("SSL_CERT_DIR", dir_);
  }
  void set(const std::filesystem::path& file, const std::filesystem::path& dir) {
    test::setEnv("SSL_CERT_FILE", file.string());
    test::setEnv("SSL_CERT_DIR", dir.string());
  }

 private:
  std::optional<std::string> file_, dir_;
};

// OpenSSL's default locations are what the system trusts: a bundle file (SSL_CERT_FILE) and a
// hashed directory (SSL_CERT_DIR), alone or together; a missing one adds nothing. The bundle is
// the system's own roots with the test's authority after a block that does not parse.
TEST(TrustStore, TrustsTheAuthoritiesOfTheBundleAndTheHashedDirectory) {
  const Issuer in_file{{{"CN", "Bundle Test Root"}}, testpki::rsaKey(0)};
  const Issuer in_directory{{{"CN", "Directory Test Root"}}, testpki::rsaKey(1)};

  const auto dir = test::makeTempDir("varlow-trust");
  const auto bundle = dir / "roots.pem";
  const auto hashed = dir / "hashed";
  const auto empty = dir / "empty";
  std::filesystem::create_directories(empty);
  writeBundle(
      bundle, {in_file.certificate().get()},
      systemRoots() + "-----BEGIN CERTIFICATE-----\nbm90IGRlcg==\n-----END CERTIFICATE-----\n");
  writeHashedDirectory(hashed, {in_directory.certificate().get()});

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
  TrustLocations locations;
  for (const Setup& setup : setups) {
    SCOPED_TRACE(setup.name);
    locations.set(setup.file, setup.directory);
    for (const Issuer* trusted : setup.trusted) {
      SCOPED_TRACE(trusted->name.front().value);
      const auto cases =
          commonCases(*trusted, {.untrusted = "unable to get local issuer certificate",
                                 .another_host = "hostname mismatch",
                                 .expired = "certificate has expired",
                                 .weak_signature = "CA signature digest algorithm too weak"});
      for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<X509*> chain;
        for (const X509Ptr& certificate : c.chain) chain.push_back(certificate.get());
        std::size_t stored = 0;
        EXPECT_EQ(refusalOf(chain, &stored), c.refusal);
        // Only what the chain asked for was decoded, not the hundred and more system roots.
        EXPECT_LE(stored, 1u);
      }
    }
  }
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
  const X509Ptr leaf = spelled.issue("server.test");

  const auto dir = test::makeTempDir("varlow-trust");
  struct BundleCase {
    const char* name;
    std::vector<X509*> bundle;
  };
  const BundleCase cases[] = {
      {"PrintableString, other case and blanks", {printable.get()}},
      {"an expired copy first, then a valid one", {expired.get(), valid.get()}},
  };
  TrustLocations locations;
  for (const BundleCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = dir / "roots.pem";
    writeBundle(file, c.bundle);
    locations.set(file, dir / "none");
    EXPECT_EQ(refusalOf({leaf.get()}), "");
  }
  std::filesystem::remove_all(dir);
}

// The bundle is read only as far as each certificate's subject ends: a root whose names run
// to hundreds of bytes, its subject ending far into the encoding, is found as surely as a short
// one beside it, whichever comes first in the file.
TEST(TrustStore, BundleLookupFindsSubjectsThatEndFarIntoTheirCertificate) {
  testpki::Name long_name;
  for (char unit = 'a'; unit < 'h'; ++unit) long_name.push_back({"OU", std::string(60, unit)});
  long_name.push_back({"CN", "Long Named Test Root"});
  const Issuer long_root{long_name, testpki::rsaKey(3)};
  const Issuer short_root{{{"CN", "Short Test Root"}}, testpki::rsaKey(0)};
  const X509Ptr long_certificate = long_root.certificate();
  const X509Ptr short_certificate = short_root.certificate();

  const auto dir = test::makeTempDir("varlow-trust");
  const auto file = dir / "roots.pem";
  struct BundleCase {
    const char* name;
    std::vector<X509*> bundle;
  };
  const BundleCase cases[] = {
      {"long name first", {long_certificate.get(), short_certificate.get()}},
      {"short name first", {short_certificate.get(), long_certificate.get()}},
  };
  TrustLocations locations;
  for (const BundleCase& c : cases) {
    SCOPED_TRACE(c.name);
    writeBundle(file, c.bundle);
    locations.set(file, dir / "none");
    for (const Issuer* root : {&long_root, &short_root}) {
      SCOPED_TRACE(root->name.back().value);
      EXPECT_EQ(refusalOf({root->issue("server.test").get()}), "");
    }
  }
  std::filesystem::remove_all(dir);
}
#endif

}  // namespace
}  // namespace varlow::platform
