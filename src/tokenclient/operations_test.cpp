// The operations on a healthy token and their own failures: certificate enumeration, the
// private-key search and signing, through the shim in front of SoftHSM2.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/hash.hpp"
#include "base/openssl_ptr.hpp"
#include "support/rsa_verify.hpp"
#include "support/token_client_fixture.hpp"
#include "tokenclient/client.hpp"

namespace varlow::test {
namespace {

using ::testing::HasSubstr;

using testpki::derOf;

// Verifies `signature` over `digest` with `key`, as a TLS peer would; PSS salts are as long as
// the digest.
bool verifiedBy(EVP_PKEY* key, const std::vector<std::uint8_t>& signature,
                const std::vector<std::uint8_t>& digest, const EVP_MD* md, bool pss) {
  const auto salt = pss ? std::optional<int>(RSA_PSS_SALTLEN_DIGEST) : std::nullopt;
  return test::verifiesDigest(key, md, salt, digest, signature);
}

// The bridge's run on a healthy token: one initialisation, one session, one login with the one
// PIN hand-out, and at the end one finalisation; the PIN buffer reads as zeros after the run.
//
// The client's own copy of the PIN cannot be inspected once freed; its zeroing rests on
// SecretBuffer: the supplier's buffer reaches the client by move (the type cannot be copied),
// so the only bytes of that copy are the ones the client wipes after C_Login and that the
// buffer's destructor cleanses again before freeing them.
TEST_F(TokenClientTest, NormalRunCallsTheTokenOnceForEachStep) {
  ShimFiles files = shim();
  OncePin vault(kPin);
  OpenSettings s =
      settings([&vault](const Deadline&, const PinRequest&) { return vault.supplyPIN(); });
  Deadline deadline = Deadline::after(std::chrono::seconds(30));
  auto opened = TokenClient::open(deadline, s);
  ASSERT_TRUE(opened) << opened.error().text;
  std::unique_ptr<TokenClient> client = std::move(*opened);
  EXPECT_EQ(files.count("C_OpenSession"), 0u);

  CertificateEnumeration found = client->enumerateCertificates(deadline);
  EXPECT_EQ(found.certificates.size(), 2u);
  auto keys = client->findPrivateKeys(deadline);
  ASSERT_TRUE(keys) << keys.error().text;
  TokenObject k1 = keyNamed(*keys, "k1");
  std::vector<std::uint8_t> digest(32, 0x5a);
  for (int i = 0; i < 2; ++i) {
    auto signature = client->sign(Deadline::after(std::chrono::seconds(25)), k1, digest,
                                  {.hash = Hash::kSha256});
    ASSERT_TRUE(signature) << signature.error().text;
  }
  EXPECT_EQ(files.count("C_Finalize"), 0u);
  EXPECT_TRUE(client->close());
  vault.wipePIN();

  EXPECT_EQ(files.count("C_Initialize"), 1u);
  EXPECT_EQ(files.count("C_OpenSession"), 1u);
  EXPECT_EQ(files.count("C_Login"), 1u);
  EXPECT_EQ(files.count("C_Finalize"), 1u);
  EXPECT_EQ(files.count("C_SignInit"), 2u);
  EXPECT_EQ(files.count("C_Sign"), 2u);
  EXPECT_EQ(vault.loginAttempts(), 1);
  // The PIN went out as its bytes alone, read-only serial session, CKU_USER.
  EXPECT_TRUE(logHasInOrder(
      files, {"C_OpenSession slot=" + std::to_string(client->slotId()) + " flags=0x4 ",
              "C_Login user=CKU_USER pin_len=8 rv=CKR_OK",
              "C_FindObjectsInit CKA_CLASS=CKO_CERTIFICATE CKA_CERTIFICATE_"
              "TYPE=CKC_X_509 rv=CKR_OK",
              "C_FindObjectsInit CKA_CLASS=CKO_PRIVATE_KEY rv=CKR_OK",
              "C_SignInit mechanism=CKM_RSA_PKCS ", "C_Sign data_len=51 ",
              "C_SignInit mechanism=CKM_RSA_PKCS ", "C_Sign data_len=51 ", "C_CloseSession",
              "C_Finalize rv=CKR_OK"}));
  EXPECT_THAT(files.text(), ::testing::Not(HasSubstr(kPin)));
  expectNothingLeft(files);
  EXPECT_TRUE(std::all_of(vault.buffer().bytes().begin(), vault.buffer().bytes().end(),
                          [](std::uint8_t b) { return b == 0; }));
  EXPECT_EQ(vault.buffer().size(), kPin.size());
}

TEST_F(TokenClientTest, EnumeratesCertificatesAndRecordsTheObjectThatIsNone) {
  OpenedClient opened;
  auto& [files, pin, client] = opened;
  ASSERT_TRUE(client);
  CertificateEnumeration found = client->enumerateCertificates(Deadline::none());
  EXPECT_EQ(pin.requests(), 1);

  ASSERT_EQ(found.certificates.size(), 2u);
  std::sort(found.certificates.begin(), found.certificates.end(),
            [](const auto& a, const auto& b) { return a.object.label < b.object.label; });
  const TokenCertificate& c1 = found.certificates[0];
  const TokenCertificate& c2 = found.certificates[1];
  EXPECT_EQ(c1.object.label, "c1");
  EXPECT_EQ(c1.object.id, std::vector<std::uint8_t>{0x01});
  EXPECT_EQ(c1.object.objectClass, CKO_CERTIFICATE);
  EXPECT_FALSE(c1.object.keyType);
  EXPECT_EQ(derOf(c1.certificate.get()), c1_der_);
  EXPECT_EQ(c2.object.label, "c2");
  EXPECT_TRUE(c2.object.id.empty());
  EXPECT_EQ(derOf(c2.certificate.get()), c2_der_);
  EXPECT_NE(c1.object.handle, c2.object.handle);

  ASSERT_TRUE(found.error);
  EXPECT_THAT(found.error->text, ::testing::Truly([](const std::string& text) {
                // std::regex: GoogleTest's own regular expressions are too simple on Windows.
                return std::regex_match(
                    text, std::regex("certificate object 0x[0-9a-f]+: parse CKA_VALUE: [^\n]+"));
              }));
}

TEST_F(TokenClientTest, FindsEveryPrivateKeyWithItsAttributes) {
  OpenedClient opened;
  auto& [files, pin, client] = opened;
  ASSERT_TRUE(client);
  auto keys = client->findPrivateKeys(Deadline::after(std::chrono::seconds(30)));
  ASSERT_TRUE(keys) << keys.error().text;
  EXPECT_EQ(keys->size(), 4u);
  TokenObject k1 = keyNamed(*keys, "k1");
  EXPECT_EQ(k1.objectClass, CKO_PRIVATE_KEY);
  EXPECT_EQ(k1.keyType, CKK_RSA);
  EXPECT_EQ(k1.algorithm, "rsa");
  EXPECT_EQ(k1.id, std::vector<std::uint8_t>{0x01});
  EXPECT_EQ(k1.modulusBits, 2048u);
  TokenObject ec = keyNamed(*keys, "ec");
  EXPECT_EQ(ec.keyType, CKK_EC);
  EXPECT_EQ(ec.algorithm, "ec");
  EXPECT_EQ(ec.id, std::vector<std::uint8_t>{0x02});
  EXPECT_EQ(ec.modulusBits, 0u);
  EXPECT_EQ(std::count_if(keys->begin(), keys->end(),
                          [](const TokenObject& k) { return k.label == "dup"; }),
            2);
  EXPECT_EQ(pin.requests(), 1);
  // The search template is the class alone.
  EXPECT_TRUE(logHasInOrder(files, {"C_FindObjectsInit CKA_CLASS=CKO_PRIVATE_KEY rv=CKR_OK"}));
}

// A module that reports an absurd length fails the read with an error that names the attribute
// and the object, and nothing of that size is fetched; up to the limit a length is believed.
TEST_F(TokenClientTest, AttributeLengthsOverTheLimitAreRefused) {
  struct Case {
    std::string_view directive;
    bool keys;               // the private-key search, else the certificate enumeration
    std::string_view error;  // a pattern; "" = read as usual
  };
  static constexpr Case kCases[] = {
      {"attribute_length CKA_VALUE 1048576", false, ""},
      {"attribute_length CKA_VALUE 1048577", false,
       "pkcs11: CKA_VALUE of object 0x[0-9a-f]+ is 1048577 bytes long, more than the 1048576 "
       "accepted"},
      // Not 0xffffffff: with a 32-bit CK_ULONG that is CK_UNAVAILABLE_INFORMATION, no value.
      {"attribute_length CKA_LABEL 0xfffffff0", false,
       "pkcs11: CKA_LABEL of object 0x[0-9a-f]+ is 4294967280 bytes long, more than the 1048576 "
       "accepted"},
      {"attribute_length CKA_MODULUS 0xfffffff0", true,
       "pkcs11: CKA_MODULUS of object 0x[0-9a-f]+ is 4294967280 bytes long, more than the "
       "1048576 accepted"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.directive);
    OpenedClient opened(c.directive);
    auto& [files, pin, client] = opened;
    ASSERT_TRUE(client);
    std::optional<Error> error;
    std::size_t read = 0;
    if (c.keys) {
      auto keys = client->findPrivateKeys(Deadline::after(std::chrono::seconds(30)));
      if (keys) {
        read = keys->size();
      } else {
        error = keys.error();
      }
    } else {
      CertificateEnumeration found = client->enumerateCertificates(Deadline::none());
      read = found.certificates.size();
      // The suite's token holds one certificate object that does not parse.
      if (!c.error.empty()) error = found.error;
    }
    if (c.error.empty()) {
      EXPECT_EQ(read, c.keys ? 4u : 2u);
    } else {
      EXPECT_EQ(read, 0u);
      ASSERT_TRUE(error);
      EXPECT_TRUE(std::regex_match(error->text, std::regex(std::string(c.error)))) << error->text;
      EXPECT_FALSE(error->rv);
    }
    EXPECT_TRUE(client->close());
    expectNothingLeft(files);
  }
}

TEST_F(TokenClientTest, SignsDigestsThatOpenSSLVerifies) {
  OpenedClient opened;
  auto& [files, pin, client] = opened;
  ASSERT_TRUE(client);
  auto keys = client->findPrivateKeys(Deadline::none());
  ASSERT_TRUE(keys) << keys.error().text;
  TokenObject k1 = keyNamed(*keys, "k1");

  struct Case {
    Hash hash;
    const EVP_MD* md;
    Padding padding;
  };
  const Case cases[] = {
      {Hash::kSha256, EVP_sha256(), Padding::kPkcs1v15},
      {Hash::kSha1, EVP_sha1(), Padding::kPkcs1v15},
      {Hash::kSha224, EVP_sha224(), Padding::kPkcs1v15},
      {Hash::kSha384, EVP_sha384(), Padding::kPkcs1v15},
      {Hash::kSha512, EVP_sha512(), Padding::kPkcs1v15},
      {Hash::kSha3_224, EVP_sha3_224(), Padding::kPkcs1v15},
      {Hash::kSha3_256, EVP_sha3_256(), Padding::kPkcs1v15},
      {Hash::kSha3_384, EVP_sha3_384(), Padding::kPkcs1v15},
      {Hash::kSha3_512, EVP_sha3_512(), Padding::kPkcs1v15},
      {Hash::kSha256, EVP_sha256(), Padding::kPss},
      {Hash::kSha384, EVP_sha384(), Padding::kPss},
      {Hash::kSha512, EVP_sha512(), Padding::kPss},
  };
  for (const Case& c : cases) {
    const bool pss = c.padding == Padding::kPss;
    SCOPED_TRACE(std::string(findHash(c.hash)->name) + (pss ? " pss" : " pkcs1v15"));
    std::vector<std::uint8_t> digest(EVP_MD_get_size(c.md));
    for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<std::uint8_t>(i + 1);
    TokenSignOptions options;
    options.hash = c.hash;
    options.padding = c.padding;
    options.saltLength = pss ? -1 : 0;
    auto signature = client->sign(Deadline::after(std::chrono::seconds(25)), k1, digest, options);
    ASSERT_TRUE(signature) << signature.error().text;
    EXPECT_EQ(signature->size(), 256u);
    EXPECT_TRUE(verifiedBy(k1Key(), *signature, digest, c.md, pss));
  }
  EXPECT_TRUE(logHasInOrder(
      files,
      {"C_SignInit mechanism=CKM_RSA_PKCS_PSS hashAlg=CKM_SHA256 mgf=CKG_MGF1_SHA256 sLen=32",
       "C_Sign data_len=32 rv=CKR_OK"}));

  // From a thread other than the one that opened the client: the client is not tied to it.
  std::vector<std::uint8_t> digest(32, 0x42);
  Result<std::vector<std::uint8_t>> from_thread = fail("not run");
  std::thread([&] {
    from_thread = client->sign(Deadline::after(std::chrono::seconds(25)), k1, digest,
                               {.hash = Hash::kSha256});
  }).join();
  ASSERT_TRUE(from_thread) << from_thread.error().text;
  EXPECT_TRUE(verifiedBy(k1Key(), *from_thread, digest, EVP_sha256(), false));
  EXPECT_EQ(pin.requests(), 1);  // one login served every operation
  EXPECT_EQ(files.count("C_OpenSession"), 1u);
}

TEST_F(TokenClientTest, SignFindsTheKeyAgainOrSaysWhy) {
  OpenedClient opened;
  auto& [files, pin, client] = opened;
  ASSERT_TRUE(client);
  auto keys = client->findPrivateKeys(Deadline::none());
  ASSERT_TRUE(keys) << keys.error().text;
  TokenObject k1 = keyNamed(*keys, "k1");
  TokenObject ec = keyNamed(*keys, "ec");
  TokenObject dup = keyNamed(*keys, "dup");

  TokenObject k1_by_handle;
  k1_by_handle.handle = k1.handle;
  TokenObject k1_unknown_unique_id = k1;
  k1_unknown_unique_id.uniqueId = "no-such-id";
  TokenObject missing_id;
  missing_id.label = "nope";
  missing_id.id = {0x09, 0x09};
  TokenObject missing_label;
  missing_label.label = "nope";
  TokenObject missing_unique_id;
  missing_unique_id.uniqueId = "u-1";
  missing_unique_id.handle = k1.handle;  // the handle is not a fall-back once a name is given

  struct Case {
    const char* name;
    TokenObject key;
    std::string error;  // "" = signs
    Hash hash = Hash::kSha256;
    Padding padding = Padding::kPkcs1v15;
  };
  const Case cases[] = {
      {"by label and id", k1, ""},
      {"by handle", k1_by_handle, ""},
      {"unknown unique id, then label and id", k1_unknown_unique_id, ""},
      {"md5", k1, "pkcs11: RSA PKCS#1 v1.5 does not support hash MD5", Hash::kMd5},
      {"sha-512/224 pss", k1, "pkcs11: unsupported hash SHA-512/224", Hash::kSha512_224,
       Padding::kPss},
      {"ec key", ec, "pkcs11: key algorithm \"ec\" does not match requested \"rsa\""},
      {"missing id", missing_id,
       "pkcs11: object with CKA_ID 0909 was not found in current session"},
      {"missing label", missing_label,
       "pkcs11: object with CKA_LABEL \"nope\" was not found in current session"},
      {"missing unique id", missing_unique_id,
       "pkcs11: object with CKA_UNIQUE_ID \"u-1\" was not found in current session"},
      {"two keys", dup, "pkcs11: object locator with CKA_ID aa is ambiguous (2 matches)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> digest(findHash(c.hash)->size, 0x11);
    auto signature =
        client->sign(Deadline::none(), c.key, digest, {.hash = c.hash, .padding = c.padding});
    EXPECT_EQ(signature ? "" : signature.error().text, c.error);
  }
  EXPECT_EQ(pin.requests(), 1);
}

// The module's function list (2.x or 3.x) and its mechanism list decide what can be signed.
TEST_F(TokenClientTest, SigningNeedsTheMechanismWithItsSignFlag) {
  struct Case {
    const char* module;
    std::string directives;
    Padding padding;
    std::string error;  // "" = signs
  };
  const std::string label = token_->label();
  const std::string no_pkcs =
      "pkcs11: " + label +
      " has neither standard mechanism 0x1 nor usable alias \"rsa-pkcs\" for signing";
  const Case cases[] = {
      {shimV2Path(), "", Padding::kPkcs1v15, ""},
      {shimV2Path(), "", Padding::kPss, ""},
      {shimPath(), "drop_mechanism CKM_RSA_PKCS", Padding::kPkcs1v15, no_pkcs},
      {shimPath(), "drop_mechanism CKM_RSA_PKCS", Padding::kPss, ""},
      {shimPath(), "drop_mechanism CKM_RSA_PKCS_PSS", Padding::kPss,
       "pkcs11: " + label +
           " has neither standard mechanism 0xd nor usable alias \"rsa-pss\" for signing"},
      // A mechanism whose information the module withholds counts as able to do nothing.
      {shimPath(), "fail C_GetMechanismInfo 1+ CKR_FUNCTION_FAILED", Padding::kPkcs1v15, no_pkcs},
  };
  for (const Case& c : cases) {
    const bool pss = c.padding == Padding::kPss;
    SCOPED_TRACE(c.directives + (pss ? " pss" : " pkcs1v15") +
                 (c.module == shimV2Path() ? " (v2)" : ""));
    OpenedClient opened(c.directives, c.module);
    auto& [files, pin, client] = opened;
    ASSERT_TRUE(client);
    auto keys = client->findPrivateKeys(Deadline::none());
    ASSERT_TRUE(keys) << keys.error().text;
    std::vector<std::uint8_t> digest(32, 0x33);
    auto signature = client->sign(Deadline::none(), keyNamed(*keys, "k1"), digest,
                                  {.hash = Hash::kSha256, .padding = c.padding});
    EXPECT_EQ(signature ? "" : signature.error().text, c.error);
    if (signature) {
      EXPECT_TRUE(verifiedBy(k1Key(), *signature, digest, EVP_sha256(), pss));
    }
    EXPECT_EQ(files.count("C_SignInit"), signature ? 1u : 0u);
    EXPECT_TRUE(client->close());
    EXPECT_EQ(files.count("C_Login"), 1u);
    expectNothingLeft(files, c.module);
  }
}

// A failing C_Sign is not retried and the session it failed in is not used again.
TEST_F(TokenClientTest, FailedSignatureBreaksTheSession) {
  OpenedClient opened("fail C_Sign 1 CKR_FUNCTION_FAILED");
  auto& [files, pin, client] = opened;
  ASSERT_TRUE(client);
  auto keys = client->findPrivateKeys(Deadline::none());
  ASSERT_TRUE(keys) << keys.error().text;
  std::vector<std::uint8_t> digest(32, 0x44);
  auto signature =
      client->sign(Deadline::none(), keyNamed(*keys, "k1"), digest, {.hash = Hash::kSha256});
  ASSERT_FALSE(signature);
  EXPECT_EQ(signature.error().text, "CKR_FUNCTION_FAILED");
  EXPECT_EQ(files.count("C_Sign"), 1u);
  EXPECT_EQ(files.count("C_CloseSession"), 1u);  // closed after the operation, not kept

  // The next operation opens a new session; closing the only one ended the token's login, so
  // it needs the PIN again, which the run no longer hands out.
  auto again = client->findPrivateKeys(Deadline::none());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, kObtainPinRefused);
  EXPECT_TRUE(logHasInOrder(files, {"C_Sign ", "C_CloseSession", "C_OpenSession",
                                    "C_GetSessionInfo session=", "C_CloseSession"}));
  EXPECT_TRUE(client->close());
  EXPECT_EQ(files.count("C_Login"), 1u);
  expectNothingLeft(files);
}

}  // namespace
}  // namespace varlow::test
