// The key proof and TokenSigner::Sign over the real token client, with SoftHSM2 behind the test
// module: what reaches the token, in what number, and whether OpenSSL accepts what comes back.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/hash.hpp"
#include "base/openssl_ptr.hpp"
#include "credential/pin_vault.hpp"
#include "credential/token_signer.hpp"
#include "pkcs11-shim/softhsm_fixture.hpp"
#include "support/rsa_verify.hpp"
#include "support/test_pki.hpp"
#include "support/token_on_shim.hpp"
#include "tokenclient/client.hpp"

namespace varlow {
namespace {

using test::Bytes;
using test::callsOf;
using test::OpenClient;
using test::openThroughShim;
using test::ShimFiles;
using test::SoftHsmToken;

const Bytes kCertificateId = {0x01};

// The key the signatures below are made with: 2048 bits, so a signature is 256 bytes.
EVP_PKEY* leafKey() { return testpki::rsaKey(0, 2048); }

std::string currentTestName() {
  return ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

TEST(FindVerifiedSignerOnToken, Proof) {
  enum class Contents {
    kTwoKeysWithTheId,  // "first" and "second", both with the certificate's CKA_ID
    kLoneKeyOtherId,    // "second" alone, CKA_ID 09
    kLoneKeyEmptyId,    // "second" alone, zero-length CKA_ID
    kLoneEcKey,         // an EC key alone, CKA_ID 09
  };
  enum class Certified {
    kSecondInSearchOrder,  // the key the module lists second (the lone key when alone)
    kStranger,             // a key that is not on the token
  };
  struct Case {
    const char* name;
    Contents contents;
    Certified certified;
    const char* directives;
    std::string error;  // "" = the certified key is proven
    std::size_t sign_inits, signs;
  };
  const std::string kPinRefused =
      "assinatura local da chave candidata falhou: pkcs11: obtain PIN: "
      "Login automatico repetido impedido para proteger o cartao";
  const Case cases[] = {
      {"first candidate fails verification, second is proven", Contents::kTwoKeysWithTheId,
       Certified::kSecondInSearchOrder, "", "", 2, 2},
      {"no candidate verifies", Contents::kTwoKeysWithTheId, Certified::kStranger, "",
       kProofMismatch, 2, 2},
      {"lone key with another CKA_ID", Contents::kLoneKeyOtherId, Certified::kSecondInSearchOrder,
       "", "", 1, 1},
      {"lone key with an empty CKA_ID", Contents::kLoneKeyEmptyId, Certified::kSecondInSearchOrder,
       "", "", 1, 1},
      {"lone key that does not match", Contents::kLoneKeyOtherId, Certified::kStranger, "",
       kProofMismatch, 1, 1},
      {"lone EC key", Contents::kLoneEcKey, Certified::kStranger, "",
       "assinatura local da chave candidata falhou: pkcs11: key algorithm \"ec\" does not match "
       "requested \"rsa\"",
       0, 0},
      // A later candidate would match, but a signing failure ends the proof.
      {"C_Sign refused on the first candidate", Contents::kTwoKeysWithTheId,
       Certified::kSecondInSearchOrder, "fail C_Sign 1 CKR_KEY_FUNCTION_NOT_PERMITTED",
       "assinatura local da chave candidata falhou: CKR_KEY_FUNCTION_NOT_PERMITTED", 1, 1},
      {"CKM_RSA_PKCS not listed", Contents::kTwoKeysWithTheId, Certified::kSecondInSearchOrder,
       "drop_mechanism CKM_RSA_PKCS",
       "assinatura local da chave candidata falhou: pkcs11: varlow-test has neither standard "
       "mechanism 0x1 nor usable alias \"rsa-pkcs\" for signing",
       0, 0},
      // Session and login failures call for a new login, which the PIN supplier refuses.
      {"key handle invalid after login", Contents::kTwoKeysWithTheId,
       Certified::kSecondInSearchOrder, "fail C_Sign 1 CKR_KEY_HANDLE_INVALID", kPinRefused, 1, 1},
      {"user not logged in after login", Contents::kTwoKeysWithTheId,
       Certified::kSecondInSearchOrder, "fail C_Sign 1 CKR_USER_NOT_LOGGED_IN", kPinRefused, 1, 1},
  };

  EVP_PKEY* const first = leafKey();
  EVP_PKEY* const second = testpki::rsaKey(1, 2048);
  EVP_PKEY* const stranger = testpki::rsaKey(2, 2048);
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SoftHsmToken token;
    switch (c.contents) {
      case Contents::kTwoKeysWithTheId:
        token.importPrivateKey(first, kCertificateId, "first");
        token.importPrivateKey(second, kCertificateId, "second");
        break;
      case Contents::kLoneKeyOtherId: token.importPrivateKey(second, Bytes{0x09}, "second"); break;
      case Contents::kLoneKeyEmptyId: token.importPrivateKey(second, Bytes{}, "second"); break;
      case Contents::kLoneEcKey: token.importPrivateKey(testpki::ecKey(), Bytes{0x09}, "ec"); break;
    }
    ShimFiles shim = token.writeShimConfig(c.directives, "proof" + std::to_string(row++));
    OpenClient opened = openThroughShim(token);
    ASSERT_TRUE(opened.client);

    // In the run the certificate enumeration logs in first; this search stands in for it and
    // tells which key the module lists second (SoftHSM2's order is not the import order).
    auto listed = opened.client->findPrivateKeys(Deadline::none());
    ASSERT_TRUE(listed) << listed.error().text;
    ASSERT_EQ(listed->size(), c.contents == Contents::kTwoKeysWithTheId ? 2u : 1u);
    const std::string proven_label = listed->back().label;
    EVP_PKEY* certified_key = stranger;
    if (c.certified == Certified::kSecondInSearchOrder) {
      certified_key = proven_label == "first" ? first : second;
    }
    EvpPkeyPtr certificate_key = testpki::publicHalf(certified_key);

    auto signer = findVerifiedSigner(Deadline::after(std::chrono::seconds(30)), *opened.client,
                                     certificate_key.get(), kCertificateId);
    EXPECT_EQ(signer ? "" : signer.error().text, c.error);
    if (signer) {
      EXPECT_EQ(signer->key().label, proven_label);
    }

    EXPECT_EQ(shim.count("C_SignInit"), c.sign_inits) << shim.text();
    EXPECT_EQ(shim.count("C_Sign"), c.signs) << shim.text();
    EXPECT_EQ(shim.count("C_Login"), 1u) << shim.text();
    EXPECT_EQ(opened.vault->loginAttempts(), c.error == kPinRefused ? 2 : 1);
    // Every candidate signs the challenge's SHA-256 digest as a DigestInfo.
    for (const std::string& line : callsOf(shim, "C_SignInit")) {
      EXPECT_TRUE(line.starts_with("C_SignInit mechanism=CKM_RSA_PKCS rv=")) << line;
    }
    for (const std::string& line : callsOf(shim, "C_Sign")) {
      EXPECT_TRUE(line.starts_with("C_Sign data_len=51 rv=")) << line;
    }
    ASSERT_TRUE(opened.client->close());
  }
}

// A token holding one RSA key under the certificate's CKA_ID, and the public key the certificate
// carries (the certificate itself is not on the token: the proof needs only its key).
class TokenSignerOnToken : public ::testing::Test {
 protected:
  void SetUp() override {
    token_.importPrivateKey(leafKey(), kCertificateId, "leaf");
    shim_ = token_.writeShimConfig("", currentTestName());
  }

  // A freshly opened client and the signer its proof returned; the log lines that follow `mark`
  // belong to the caller.
  struct Proven {
    OpenClient opened;
    std::optional<TokenSigner> signer;
    std::size_t mark = 0;
  };
  Proven prove() {
    Proven p{openThroughShim(token_), std::nullopt, 0};
    if (!p.opened.client) return p;
    auto signer = findVerifiedSigner(Deadline::none(), *p.opened.client, certificate_key_.get(),
                                     kCertificateId);
    EXPECT_TRUE(signer) << signer.error().text;
    if (signer) p.signer.emplace(std::move(*signer));
    p.mark = shim_.lines().size();
    return p;
  }

  SoftHsmToken token_;
  EvpPkeyPtr certificate_key_ = testpki::publicHalf(leafKey());
  ShimFiles shim_;
};

TEST_F(TokenSignerOnToken, SignReachesTheModuleAsAskedAndVerifies) {
  struct Case {
    Hash hash;
    std::optional<long> pss_salt;  // none: PKCS#1 v1.5
    // What reaches the module: C_SignInit's details and answer, then C_Sign's data length
    // (0: no C_Sign). An empty sign_init: nothing reaches the module.
    std::string sign_init;
    const char* init_rv;
    std::size_t data_len;
    std::string error;  // "" = signs and verifies
  };
  const Case cases[] = {
      // PKCS#1 v1.5: the DigestInfo, 15 + 20 bytes for SHA-1 and 19 + n for the others.
      {Hash::kSha1, std::nullopt, "mechanism=CKM_RSA_PKCS", "CKR_OK", 35, ""},
      {Hash::kSha224, std::nullopt, "mechanism=CKM_RSA_PKCS", "CKR_OK", 47, ""},
      {Hash::kSha256, std::nullopt, "mechanism=CKM_RSA_PKCS", "CKR_OK", 51, ""},
      {Hash::kSha384, std::nullopt, "mechanism=CKM_RSA_PKCS", "CKR_OK", 67, ""},
      {Hash::kSha512, std::nullopt, "mechanism=CKM_RSA_PKCS", "CKR_OK", 83, ""},
      {Hash::kSha3_224, std::nullopt, "mechanism=CKM_RSA_PKCS", "CKR_OK", 47, ""},
      {Hash::kSha3_256, std::nullopt, "mechanism=CKM_RSA_PKCS", "CKR_OK", 51, ""},
      {Hash::kSha3_384, std::nullopt, "mechanism=CKM_RSA_PKCS", "CKR_OK", 67, ""},
      {Hash::kSha3_512, std::nullopt, "mechanism=CKM_RSA_PKCS", "CKR_OK", 83, ""},
      // PSS: the digest alone; 0, -1 and any other value below 1 mean a salt as long as the
      // digest, a positive one passes unchanged.
      {Hash::kSha1, 0, "mechanism=CKM_RSA_PKCS_PSS hashAlg=CKM_SHA_1 mgf=CKG_MGF1_SHA1 sLen=20",
       "CKR_OK", 20, ""},
      {Hash::kSha224, -1,
       "mechanism=CKM_RSA_PKCS_PSS hashAlg=CKM_SHA224 mgf=CKG_MGF1_SHA224 sLen=28", "CKR_OK", 28,
       ""},
      {Hash::kSha256, 0,
       "mechanism=CKM_RSA_PKCS_PSS hashAlg=CKM_SHA256 mgf=CKG_MGF1_SHA256 sLen=32", "CKR_OK", 32,
       ""},
      {Hash::kSha256, 20,
       "mechanism=CKM_RSA_PKCS_PSS hashAlg=CKM_SHA256 mgf=CKG_MGF1_SHA256 sLen=20", "CKR_OK", 32,
       ""},
      {Hash::kSha256, -2,
       "mechanism=CKM_RSA_PKCS_PSS hashAlg=CKM_SHA256 mgf=CKG_MGF1_SHA256 sLen=32", "CKR_OK", 32,
       ""},
      {Hash::kSha384, 0,
       "mechanism=CKM_RSA_PKCS_PSS hashAlg=CKM_SHA384 mgf=CKG_MGF1_SHA384 sLen=48", "CKR_OK", 48,
       ""},
      {Hash::kSha384, -1,
       "mechanism=CKM_RSA_PKCS_PSS hashAlg=CKM_SHA384 mgf=CKG_MGF1_SHA384 sLen=48", "CKR_OK", 48,
       ""},
      {Hash::kSha512, -1,
       "mechanism=CKM_RSA_PKCS_PSS hashAlg=CKM_SHA512 mgf=CKG_MGF1_SHA512 sLen=64", "CKR_OK", 64,
       ""},
      // SoftHSM2 (2.6) takes no SHA-3 hash in PSS parameters: the client asks as it should and
      // hands the token's answer on unchanged.
      {Hash::kSha3_224, 0,
       "mechanism=CKM_RSA_PKCS_PSS hashAlg=CKM_SHA3_224 mgf=CKG_MGF1_SHA3_224 sLen=28",
       "CKR_ARGUMENTS_BAD", 0, "CKR_ARGUMENTS_BAD"},
      {Hash::kSha3_256, -1,
       "mechanism=CKM_RSA_PKCS_PSS hashAlg=CKM_SHA3_256 mgf=CKG_MGF1_SHA3_256 sLen=32",
       "CKR_ARGUMENTS_BAD", 0, "CKR_ARGUMENTS_BAD"},
      {Hash::kSha3_384, 0,
       "mechanism=CKM_RSA_PKCS_PSS hashAlg=CKM_SHA3_384 mgf=CKG_MGF1_SHA3_384 sLen=48",
       "CKR_ARGUMENTS_BAD", 0, "CKR_ARGUMENTS_BAD"},
      {Hash::kSha3_512, 0,
       "mechanism=CKM_RSA_PKCS_PSS hashAlg=CKM_SHA3_512 mgf=CKG_MGF1_SHA3_512 sLen=64",
       "CKR_ARGUMENTS_BAD", 0, "CKR_ARGUMENTS_BAD"},
      // Refused by the token client before anything reaches the module.
      {Hash::kMd5, std::nullopt, "", "", 0, "pkcs11: RSA PKCS#1 v1.5 does not support hash MD5"},
      {Hash::kMd5, 0, "", "", 0, "pkcs11: unsupported hash MD5"},
      {Hash::kSha512_224, std::nullopt, "", "", 0,
       "pkcs11: RSA PKCS#1 v1.5 does not support hash SHA-512/224"},
      {Hash::kSha512_224, 0, "", "", 0, "pkcs11: unsupported hash SHA-512/224"},
      {Hash::kSha512_256, std::nullopt, "", "", 0,
       "pkcs11: RSA PKCS#1 v1.5 does not support hash SHA-512/256"},
      {Hash::kSha512_256, -1, "", "", 0, "pkcs11: unsupported hash SHA-512/256"},
  };

  for (const Case& c : cases) {
    const HashInfo& hash = *findHash(c.hash);
    SCOPED_TRACE(std::string(hash.name) +
                 (c.pss_salt ? " PSS salt " + std::to_string(*c.pss_salt) : " PKCS#1 v1.5"));
    // A client of its own per row: a refusal by the token closes the session, and its login
    // with it (see the next test).
    Proven p = prove();
    ASSERT_TRUE(p.signer);
    EvpMdPtr md(EVP_MD_fetch(nullptr, hash.opensslName, nullptr));
    ASSERT_TRUE(md);
    Bytes digest(static_cast<std::size_t>(EVP_MD_get_size(md.get())));
    ASSERT_EQ(RAND_bytes(digest.data(), static_cast<int>(digest.size())), 1);
    SignerOptions options{.hash = c.hash, .pss = std::nullopt};
    if (c.pss_salt) options.pss = PssRequest{.saltLength = *c.pss_salt};

    auto signature = p.signer->Sign(digest, &options);
    EXPECT_EQ(signature ? "" : signature.error().text, c.error);

    std::vector<std::string> want_inits, want_signs;
    if (!c.sign_init.empty()) {
      want_inits.push_back("C_SignInit " + c.sign_init + " rv=" + c.init_rv);
    }
    if (c.data_len != 0) {
      want_signs.push_back("C_Sign data_len=" + std::to_string(c.data_len) + " rv=CKR_OK");
    }
    EXPECT_EQ(callsOf(shim_, "C_SignInit", p.mark), want_inits);
    EXPECT_EQ(callsOf(shim_, "C_Sign", p.mark), want_signs);
    if (signature) {
      EXPECT_EQ(signature->size(), 256u);
      std::optional<int> salt;
      if (c.pss_salt)
        salt = *c.pss_salt > 0 ? static_cast<int>(*c.pss_salt) : static_cast<int>(digest.size());
      EXPECT_TRUE(test::verifiesDigest(p.signer->Public(), md.get(), salt, digest, *signature));
    }
    ASSERT_TRUE(p.opened.client->close());
  }
  // One login per client, each by the proof's search.
  EXPECT_EQ(shim_.count("C_Login"), std::size(cases));
}

// A signature the token refuses marks the session broken; closing it ends the login, and the PIN
// is not handed out again, so later signatures of the run fail instead of retrying the PIN.
TEST_F(TokenSignerOnToken, ATokenRefusalCostsTheLogin) {
  Proven p = prove();
  ASSERT_TRUE(p.signer);
  const SignerOptions sha3_pss{.hash = Hash::kSha3_256, .pss = PssRequest{.saltLength = -1}};
  const SignerOptions sha256{.hash = Hash::kSha256, .pss = std::nullopt};
  Bytes digest(32, 0x5a);

  auto refused = p.signer->Sign(digest, &sha3_pss);
  EXPECT_EQ(refused ? "" : refused.error().text, "CKR_ARGUMENTS_BAD");
  auto after = p.signer->Sign(digest, &sha256);
  EXPECT_EQ(after ? "" : after.error().text,
            "pkcs11: obtain PIN: Login automatico repetido impedido para proteger o cartao");
  EXPECT_EQ(shim_.count("C_Login"), 1u);
  EXPECT_EQ(p.opened.vault->loginAttempts(), 2);
  ASSERT_TRUE(p.opened.client->close());
}

// Not a check: the time from opening the client to the proven key on SoftHSM2 through the test
// module, printed for the record (targets live in the benchmarks).
TEST(FindVerifiedSignerOnToken, PrintsMedianTimeFromOpenToProvenKey) {
  SoftHsmToken token;
  token.addCredential(leafKey(), kCertificateId, "leaf");
  token.writeShimConfig("", currentTestName());

  std::vector<double> milliseconds;
  for (int run = 0; run < 9; ++run) {
    const auto start = std::chrono::steady_clock::now();
    OpenClient opened = openThroughShim(token);
    ASSERT_TRUE(opened.client);
    CertificateEnumeration listed = opened.client->enumerateCertificates(Deadline::none());
    ASSERT_EQ(listed.certificates.size(), 1u);
    const TokenCertificate& leaf = listed.certificates.front();
    auto signer = findVerifiedSigner(Deadline::none(), *opened.client,
                                     X509_get0_pubkey(leaf.certificate.get()), leaf.object.id);
    const auto end = std::chrono::steady_clock::now();
    ASSERT_TRUE(signer) << signer.error().text;
    ASSERT_TRUE(opened.client->close());
    milliseconds.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  std::sort(milliseconds.begin(), milliseconds.end());
  std::printf(
      "open -> enumerate -> findVerifiedSigner on SoftHSM2 via the test module: "
      "median %.1f ms over %zu runs (min %.1f, max %.1f)\n",
      milliseconds[milliseconds.size() / 2], milliseconds.size(), milliseconds.front(),
      milliseconds.back());
}

}  // namespace
}  // namespace varlow
