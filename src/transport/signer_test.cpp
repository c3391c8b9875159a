// The Signer contract, shown on the software signer that the TLS tests sign with: the refusals
// every signer shares, and signatures that OpenSSL verifies with Public() under the hash, padding
// and salt length that the options ask for. TokenSigner's own tests cover the token's side.

#include "transport/signer.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/hash.hpp"
#include "base/openssl_ptr.hpp"
#include "support/rsa_verify.hpp"
#include "support/software_signer.hpp"
#include "support/test_pki.hpp"

namespace varlow {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::SoftwareSigner;

// RSASSA-PKCS1-v1_5, or RSASSA-PSS with MGF1 over the same hash and salt length `salt`.
bool verifies(EVP_PKEY* key, const HashInfo& hash, std::optional<int> salt,
              std::span<const std::uint8_t> digest, std::span<const std::uint8_t> signature) {
  EvpMdPtr md(EVP_MD_fetch(nullptr, hash.opensslName, nullptr));
  return test::verifiesDigest(key, md.get(), salt, digest, signature);
}

Bytes digestOf(const HashInfo& hash, std::uint8_t seed) {
  Bytes digest(hash.size);
  for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<std::uint8_t>(seed + i);
  return digest;
}

TEST(SoftwareSigner, PublicIsThePublicHalfAlone) {
  SoftwareSigner signer(testpki::rsaKey(0, 2048));
  ASSERT_NE(signer.Public(), nullptr);
  EXPECT_TRUE(EVP_PKEY_is_a(signer.Public(), "RSA"));
  EXPECT_EQ(EVP_PKEY_get_bits(signer.Public()), 2048);
  EvpPkeyPtr expected = testpki::publicHalf(testpki::rsaKey(0, 2048));
  EXPECT_EQ(EVP_PKEY_eq(signer.Public(), expected.get()), 1);
  // No private part travels with it: it cannot sign.
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, signer.Public(), nullptr));
  ASSERT_TRUE(ctx);
  Bytes digest(32, 1);
  Bytes signature(256);
  std::size_t length = signature.size();
  EXPECT_TRUE(EVP_PKEY_sign_init(ctx.get()) != 1 ||
              EVP_PKEY_sign(ctx.get(), signature.data(), &length, digest.data(), digest.size()) !=
                  1);
  ERR_clear_error();
}

TEST(SoftwareSigner, SignaturesVerifyWithOpenSSL) {
  struct Case {
    Hash hash;
    std::optional<long> pss_salt;    // none: PKCS#1 v1.5
    std::optional<int> verify_salt;  // the salt length the verifier is told
  };
  static const Case kCases[] = {
      {Hash::kSha256, std::nullopt, std::nullopt},
      {Hash::kSha384, std::nullopt, std::nullopt},
      {Hash::kSha512, std::nullopt, std::nullopt},
      {Hash::kSha1, std::nullopt, std::nullopt},
      {Hash::kSha3_256, std::nullopt, std::nullopt},
      // As a TLS handshake asks: PSS with a salt as long as the digest.
      {Hash::kSha256, -1, 32},
      {Hash::kSha384, -1, 48},
      {Hash::kSha512, -1, 64},
      {Hash::kSha256, 0, 32},
      {Hash::kSha256, 20, 20},
  };
  SoftwareSigner signer(testpki::rsaKey(0, 2048));
  for (const Case& c : kCases) {
    const HashInfo& hash = *findHash(c.hash);
    SCOPED_TRACE(std::string(hash.name) +
                 (c.pss_salt ? " PSS salt " + std::to_string(*c.pss_salt) : " PKCS#1 v1.5"));
    SignerOptions options{.hash = c.hash, .pss = std::nullopt};
    if (c.pss_salt) options.pss = PssRequest{.saltLength = *c.pss_salt};
    const Bytes digest = digestOf(hash, 3);

    auto signature = signer.Sign(digest, &options);
    ASSERT_TRUE(signature) << signature.error().text;
    EXPECT_EQ(signature->size(), 256u);
    EXPECT_TRUE(verifies(signer.Public(), hash, c.verify_salt, digest, *signature));
    // The padding and salt really are the ones asked for.
    EXPECT_FALSE(verifies(signer.Public(), hash, c.verify_salt ? std::nullopt : std::optional(32),
                          digest, *signature));
    if (c.verify_salt) {
      EXPECT_FALSE(verifies(signer.Public(), hash, *c.verify_salt + 1, digest, *signature));
    }
    EXPECT_FALSE(verifies(signer.Public(), hash, c.verify_salt, digestOf(hash, 4), *signature));
  }
  ERR_clear_error();
}

// What every Signer refuses before it signs, and what the software signer records.
TEST(SoftwareSigner, RefusesAsEverySignerDoes) {
  SoftwareSigner signer(testpki::rsaKey(0, 2048));
  const std::string kUnsupported = kSignUnsupportedAlgorithm;
  const SignerOptions no_hash{.hash = std::nullopt, .pss = PssRequest{-1}};
  const SignerOptions outside{.hash = static_cast<Hash>(42), .pss = std::nullopt};
  const SignerOptions sha384{.hash = Hash::kSha384, .pss = PssRequest{-1}};

  struct Case {
    const SignerOptions* options;
    std::size_t digestSize;
    std::string error;
  };
  const Case cases[] = {
      {nullptr, 32, kUnsupported},
      {&no_hash, 32, kUnsupported},
      {&outside, 32, kUnsupported},
      {&sha384, 32, "digest invalido para SHA-384"},
      {&sha384, 49, "digest invalido para SHA-384"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error + " with " + std::to_string(c.digestSize) + " bytes");
    auto signature = signer.Sign(Bytes(c.digestSize, 7), c.options);
    EXPECT_EQ(signature ? "" : signature.error().text, c.error);
  }

  // A scripted failure comes after the refusals and passes unchanged.
  signer.failWith = Error{"CKR_DEVICE_REMOVED", 0x32};
  auto refused = signer.Sign(Bytes(33, 7), &sha384);
  EXPECT_EQ(refused ? "" : refused.error().text, "digest invalido para SHA-384");
  auto failed = signer.Sign(Bytes(48, 7), &sha384);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "CKR_DEVICE_REMOVED");
  EXPECT_EQ(failed.error().rv, 0x32u);

  const auto calls = signer.calls();
  ASSERT_EQ(calls.size(), std::size(cases) + 2);
  EXPECT_FALSE(calls.front().options);
  ASSERT_TRUE(calls.back().options);
  EXPECT_EQ(calls.back().options->hash, Hash::kSha384);
  ASSERT_TRUE(calls.back().options->pss);
  EXPECT_EQ(calls.back().options->pss->saltLength, -1);
  EXPECT_EQ(calls.back().digest, Bytes(48, 7));
}

}  // namespace
}  // namespace varlow
