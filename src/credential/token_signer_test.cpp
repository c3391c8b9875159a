/*
 * Runs findVerifiedSigner and TokenSigner::Sign against an in-memory FakeToken. A test fills in
 * the fake's keys and the errors it should give, makes the call, then reads back the searches and
 * signatures the fake recorded. The first group covers the choice of a private key and the proof
 * that it belongs to the certificate's public key. The second builds a signer directly, without a
 * proof, to look at what Sign refuses itself, what it hands to the token and what it returns.
 */
#include "credential/token_signer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/hash.hpp"
#include "support/fake_token.hpp"
#include "support/hash_names.hpp"
#include "support/test_pki.hpp"

namespace varlow {
namespace {

using namespace std::chrono_literals;
using test::hashByName;
using testing::FakeKey;
using testing::fakeKeyObject;
using testing::FakeToken;
using testing::kFakeSignature;
using testpki::publicHalf;
using Bytes = std::vector<std::uint8_t>;

// Each signature's own limit: a little under 25 s by the time the fake looks at it.
void expectOwnSignLimit(const std::optional<Deadline::Clock::duration>& remaining) {
  // A fatal failure leaves only this helper, which is enough to keep the dereferences below off an
  // empty optional; the calling test goes on.
  ASSERT_TRUE(remaining.has_value());
  EXPECT_LE(*remaining, std::chrono::duration_cast<Deadline::Clock::duration>(25s));
  // The lower bound tells the signature's own limit from a shorter one passed in by the caller,
  // such as the 2 s run deadline used below. It also means that a pause of a second or more before
  // the fake looks at the limit fails the test.
  EXPECT_GT(*remaining, std::chrono::duration_cast<Deadline::Clock::duration>(24s));
}

// The CKA_ID and the key pair that signs are set independently, so a row can describe a key that
// carries the certificate's id but signs with a different pair. The last field is the signing
// error, absent here.
FakeKey rsaKey(unsigned long handle, Bytes id, EVP_PKEY* signingKey) {
  return FakeKey{fakeKeyObject(handle, std::move(id)), signingKey, std::nullopt};
}

TEST(FindVerifiedSigner, Outcomes) {
  EVP_PKEY* const rsa2048 = testpki::rsaKey(0, 2048);
  EVP_PKEY* const rsa1024 = testpki::rsaKey(0);
  EVP_PKEY* const otherRsa1024 = testpki::rsaKey(1);
  EVP_PKEY* const rsa512 = testpki::rsaKey(0, 512);
  EVP_PKEY* const ecP256 = testpki::ecKey();
  // The zero byte inside the id matters: a comparison that stopped at zero would take the
  // three-byte id 01 A2 00 of a later row for this one.
  const Bytes kCertId = {0x01, 0xA2, 0x00, 0xFF};
  const std::string kRefusedSign = "assinatura local da chave candidata falhou: ";
  struct Case {
    std::string name;
    EVP_PKEY* certificateKey;  // its public half plays the certificate's key
    Bytes certificateId;
    // Order counts: candidates are tried in the order the token lists them.
    std::vector<FakeKey> keys;
    std::optional<Error> searchError;
    std::string error;  // "" = a signer for `chosen`
    // Set only where the token itself reported a failure; a mismatch or an ambiguous choice
    // carries no return value.
    std::optional<unsigned long> rv;
    unsigned long chosen = 0;
    // Handles in the order they were asked to sign, which also shows which keys were left alone.
    std::vector<unsigned long> signedBy;
    // Zero only for the EC row, where the certificate's key is turned down before the search.
    std::size_t searches = 1;
  };
  // Keys with the certificate's CKA_ID are the candidates; without such a match a lone key is
  // tried and several are ambiguous. A wrong signature moves on to the next candidate, a signing
  // error stops. With key 1 matching by id but wrong, key 2 right but under id 99, and key 3 right
  // in both, the token signs with 1 and 3 and 3 is returned. In the 512-bit row the padded
  // DigestInfo needs 51 + 11 = 62 bytes and the modulus has 64, so size alone does not prevent a
  // signature; the key fails at verification, after the token was asked.
  const std::vector<Case> cases = {
      {"EC certificate key: the token is not touched",
       ecP256,
       kCertId,
       {rsaKey(1, kCertId, rsa2048)},
       {},
       kCertificateKeyNotRsa,
       {},
       0,
       {},
       0},
      {"search error wrapped, its return value kept",
       rsa2048,
       kCertId,
       {rsaKey(1, kCertId, rsa2048)},
       Error{"pkcs11: C_FindObjects: CKR_DEVICE_ERROR", 0x30},
       "busca de chaves privadas: pkcs11: C_FindObjects: CKR_DEVICE_ERROR",
       0x30,
       0,
       {}},
      {"no private key", rsa2048, kCertId, {}, {}, kNoPrivateKey, {}, 0, {}},
      {"one key with the certificate's CKA_ID",
       rsa2048,
       kCertId,
       {rsaKey(7, kCertId, rsa2048)},
       {},
       "",
       {},
       7,
       {7}},
      {"one key with another CKA_ID is still tried",
       rsa2048,
       kCertId,
       {rsaKey(7, {0x99}, rsa2048)},
       {},
       "",
       {},
       7,
       {7}},
      {"one key without CKA_ID is still tried",
       rsa2048,
       kCertId,
       {rsaKey(7, {}, rsa2048)},
       {},
       "",
       {},
       7,
       {7}},
      {"certificate without CKA_ID, one key",
       rsa2048,
       {},
       {rsaKey(7, kCertId, rsa2048)},
       {},
       "",
       {},
       7,
       {7}},
      {"one key that is not the certificate's",
       rsa2048,
       kCertId,
       {rsaKey(7, {0x99}, otherRsa1024)},
       {},
       kProofMismatch,
       {},
       0,
       {7}},
      {"two keys, no CKA_ID match: nothing signed",
       rsa2048,
       kCertId,
       {rsaKey(1, {0x01}, rsa2048), rsaKey(2, {}, rsa2048)},
       {},
       kAmbiguousPrivateKeys,
       {},
       0,
       {}},
      {"a CKA_ID that only shares a prefix does not match",
       rsa2048,
       kCertId,
       {rsaKey(1, {0x01, 0xA2, 0x00}, rsa2048), rsaKey(2, {0x01, 0xA2, 0x00, 0xFF, 0x00}, rsa2048)},
       {},
       kAmbiguousPrivateKeys,
       {},
       0,
       {}},
      {"certificate without CKA_ID never matches keys without one",
       rsa2048,
       {},
       {rsaKey(1, {}, rsa2048), rsaKey(2, {}, rsa2048)},
       {},
       kAmbiguousPrivateKeys,
       {},
       0,
       {}},
      {"first candidate fails the proof, second is returned",
       rsa2048,
       kCertId,
       {rsaKey(1, kCertId, otherRsa1024), rsaKey(2, kCertId, rsa2048)},
       {},
       "",
       {},
       2,
       {1, 2}},
      {"keys without the CKA_ID are not candidates when others match",
       rsa2048,
       kCertId,
       {rsaKey(1, kCertId, otherRsa1024), rsaKey(2, {0x99}, rsa2048), rsaKey(3, kCertId, rsa2048)},
       {},
       "",
       {},
       3,
       {1, 3}},
      {"first candidate verifying ends the walk",
       rsa2048,
       kCertId,
       {rsaKey(1, kCertId, rsa2048), rsaKey(2, kCertId, rsa2048)},
       {},
       "",
       {},
       1,
       {1}},
      {"refused signing ends the proof before a matching candidate",
       rsa2048,
       kCertId,
       {FakeKey{fakeKeyObject(1, kCertId), rsa2048, Error{"CKR_KEY_FUNCTION_NOT_PERMITTED", 0x68}},
        rsaKey(2, kCertId, rsa2048)},
       {},
       kRefusedSign + "CKR_KEY_FUNCTION_NOT_PERMITTED",
       0x68,
       0,
       {1}},
      {"no candidate verifies",
       rsa2048,
       kCertId,
       {rsaKey(1, kCertId, otherRsa1024), rsaKey(2, kCertId, rsa1024)},
       {},
       kProofMismatch,
       {},
       0,
       {1, 2}},
      {"a signature that is not one does not verify",
       rsa2048,
       kCertId,
       {rsaKey(1, kCertId, nullptr)},
       {},
       kProofMismatch,
       {},
       0,
       {1}},
      {"1024-bit certificate key is accepted",
       rsa1024,
       kCertId,
       {rsaKey(1, kCertId, rsa1024)},
       {},
       "",
       {},
       1,
       {1}},
      {"512-bit certificate key never verifies, even with its own key",
       rsa512,
       kCertId,
       {rsaKey(1, kCertId, rsa512)},
       {},
       kProofMismatch,
       {},
       0,
       {1}},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake for each row, so the recorded calls start empty.
    FakeToken token;
    token.keys = c.keys;
    token.searchError = c.searchError;
    // Only the public half is handed over, so verification cannot lean on the private key. It is
    // owned here so that it can be released while the signer is still in use.
    EvpPkeyPtr certificate_key = publicHalf(c.certificateKey);

    auto signer =
        findVerifiedSigner(Deadline::after(60s), token, certificate_key.get(), c.certificateId);
    if (c.error.empty()) {
      ASSERT_TRUE(signer.has_value()) << signer.error().text;
      EXPECT_EQ(signer->key().handle, c.chosen);
      // The signer keeps its own reference to the certificate's key.
      certificate_key.reset();
      EXPECT_EQ(EVP_PKEY_get_bits(signer->Public()), EVP_PKEY_get_bits(c.certificateKey));
    } else {
      ASSERT_FALSE(signer.has_value());
      EXPECT_EQ(signer.error().text, c.error);
      EXPECT_EQ(signer.error().rv, c.rv);
    }

    EXPECT_EQ(token.searches.size(), c.searches);
    std::vector<unsigned long> signed_by;
    // Rows that sign nothing skip this loop, so front() is never called on an empty list.
    for (const auto& call : token.signs) {
      signed_by.push_back(call.handle);
      EXPECT_TRUE(call.options.hash == Hash::kSha256);
      EXPECT_TRUE(call.options.padding == Padding::kPkcs1v15);
      EXPECT_EQ(call.options.saltLength, 0);
      EXPECT_EQ(call.digest.size(), 32u);
      // One challenge serves every candidate.
      EXPECT_EQ(call.digest, token.signs.front().digest);
    }
    // Comparing the whole sequence catches a skipped candidate, a wrong order and a signature made
    // after the proof should have ended.
    EXPECT_EQ(signed_by, c.signedBy);
  }
}

// Same token, key and certificate twice, so only the challenge can make the two digests differ.
// With a repeated challenge, an earlier signature would pass as a new proof.
TEST(FindVerifiedSigner, EachProofDrawsAFreshChallenge) {
  FakeToken token;
  // testpki::rsaKey must give the same pair for the same index and size, here and in the next
  // line, or the proof would fail.
  token.keys = {rsaKey(1, {0x01}, testpki::rsaKey(0, 2048))};
  EvpPkeyPtr certificate_key = publicHalf(testpki::rsaKey(0, 2048));
  ASSERT_TRUE(findVerifiedSigner(Deadline::none(), token, certificate_key.get(), Bytes{0x01}));
  ASSERT_TRUE(findVerifiedSigner(Deadline::none(), token, certificate_key.get(), Bytes{0x01}));
  // One signature for each proof; the fatal check also guards the indexing below.
  ASSERT_EQ(token.signs.size(), 2u);
  EXPECT_NE(token.signs[0].digest, token.signs[1].digest);
}

// The 2 s deadline is far below the signature's 25 s, so a limit taken as the smaller of the two
// would show up in the last check.
TEST(FindVerifiedSigner, RunDeadlineBoundsTheSearchButNotTheSignature) {
  FakeToken token;
  token.keys = {rsaKey(1, {0x01}, testpki::rsaKey(0, 2048))};
  EvpPkeyPtr certificate_key = publicHalf(testpki::rsaKey(0, 2048));

  auto signer = findVerifiedSigner(Deadline::after(2s), token, certificate_key.get(), Bytes{0x01});
  ASSERT_TRUE(signer.has_value()) << signer.error().text;
  ASSERT_EQ(token.searches.size(), 1u);
  ASSERT_TRUE(token.searches[0].has_value());
  // Only an upper bound: part of the 2 s may be used up before the search starts.
  EXPECT_LE(*token.searches[0], std::chrono::duration_cast<Deadline::Clock::duration>(2s));
  ASSERT_EQ(token.signs.size(), 1u);
  expectOwnSignLimit(token.signs[0].remaining);
}

class TokenSignerSign : public ::testing::Test {
 protected:
  TokenSignerSign() {
    // With no signing pair the fake answers with kFakeSignature, which is enough here because
    // these tests check what is passed on and do not verify signatures.
    token_.keys = {FakeKey{fakeKeyObject(42, {0x0A}), nullptr, std::nullopt}};
    EvpPkeyPtr pub = publicHalf(testpki::rsaKey(0, 2048));
    // The signer calls into token_ later, so the fake must stay alive and in place. `pub` is
    // released when this constructor ends.
    signer_.emplace(token_, token_.keys[0].object, pub.get());
  }

  // Declared before signer_, so it is destroyed after the signer that uses it.
  FakeToken token_;
  std::optional<TokenSigner> signer_;
};

TEST_F(TokenSignerSign, PublicOutlivesTheCallersReference) {
  // The constructor's caller dropped its reference already.
  ASSERT_NE(signer_->Public(), nullptr);
  EXPECT_TRUE(EVP_PKEY_is_a(signer_->Public(), "RSA"));
  EXPECT_EQ(EVP_PKEY_get_bits(signer_->Public()), 2048);
}

// Every hash of the table goes to the token client with its padding; the salt length goes as
// requested, since the token client is the one place that reads it (sign_request_test.cpp).
TEST_F(TokenSignerSign, OptionsHandedToTheToken) {
  struct Pss {
    std::optional<PssRequest> request;
    Padding padding;
    long salt;
  };
  // The first two rows both expect salt 0, so only the padding tells a missing PSS request from a
  // PSS request with salt 0.
  static const Pss kPss[] = {
      {std::nullopt, Padding::kPkcs1v15, 0}, {PssRequest{0}, Padding::kPss, 0},
      {PssRequest{-1}, Padding::kPss, -1},   {PssRequest{20}, Padding::kPss, 20},
      {PssRequest{-2}, Padding::kPss, -2},
  };
  for (const HashInfo& h : kHashTable) {
    for (const Pss& p : kPss) {
      SCOPED_TRACE(std::string(h.name) + (p.request ? " pss" : " pkcs1v15") + " requested salt " +
                   (p.request ? std::to_string(p.request->saltLength) : "none"));
      // Calls pile up across the rows; without this the count of one and the index 0 below would
      // hold only for the first.
      token_.signs.clear();
      Bytes digest(h.size);
      // Bytes 0, 1, 2 and so on differ from each other, so a shortened or reordered digest would
      // not compare equal.
      for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<std::uint8_t>(i);
      const SignerOptions options{h.hash, p.request};

      auto signature = signer_->Sign(digest, &options);
      ASSERT_TRUE(signature.has_value()) << signature.error().text;
      EXPECT_EQ(*signature, kFakeSignature);
      ASSERT_EQ(token_.signs.size(), 1u);
      const testing::FakeSignCall& call = token_.signs[0];
      EXPECT_EQ(call.handle, 42u);
      EXPECT_EQ(call.digest, digest);
      EXPECT_TRUE(call.options.hash == h.hash);
      EXPECT_TRUE(call.options.padding == p.padding);
      EXPECT_EQ(call.options.saltLength, p.salt);
      // Sign is given no deadline, so this limit is one it sets itself.
      expectOwnSignLimit(call.remaining);
    }
  }
}

TEST_F(TokenSignerSign, RefusedBeforeTheToken) {
  // `hash` is looked up by its name as messages print it; a name outside the table gives options
  // without a hash, as the TLS key does for a digest it cannot map.
  struct Case {
    // False passes a null options pointer, which is refused like options without a hash.
    bool options;
    std::string hash;
    std::optional<PssRequest> pss;
    std::size_t digestSize;
    std::string error;
  };
  const std::string kUnsupported = kSignUnsupportedAlgorithm;
  // Names must match the table exactly: "sha-256" and "SHA256" find nothing although "SHA-256"
  // does. For a hash that is found, the digest must have exactly its length, so 31 and 33 bytes
  // both fail for SHA-256, and an empty digest does too.
  const Case cases[] = {
      {false, "", std::nullopt, 32, kUnsupported},
      {true, "", std::nullopt, 32, kUnsupported},
      {true, "", PssRequest{0}, 32, kUnsupported},
      {true, "BLAKE2b-512", std::nullopt, 64, kUnsupported},
      {true, "BLAKE2s-256", PssRequest{0}, 32, kUnsupported},
      {true, "MD4", std::nullopt, 16, kUnsupported},
      {true, "MD5-SHA1", std::nullopt, 36, kUnsupported},
      {true, "RIPEMD-160", std::nullopt, 20, kUnsupported},
      {true, "sha-256", std::nullopt, 32, kUnsupported},
      {true, "SHA256", std::nullopt, 32, kUnsupported},
      {true, "SHA2-256", std::nullopt, 32, kUnsupported},
      // The hash is judged before the digest's length.
      {true, "MD4", std::nullopt, 5, kUnsupported},
      {true, "SHA-256", std::nullopt, 31, "digest invalido para SHA-256"},
      {true, "SHA-256", std::nullopt, 33, "digest invalido para SHA-256"},
      {true, "SHA-256", PssRequest{-1}, 0, "digest invalido para SHA-256"},
      {true, "SHA-1", PssRequest{0}, 32, "digest invalido para SHA-1"},
      {true, "SHA-512/224", std::nullopt, 32, "digest invalido para SHA-512/224"},
      {true, "SHA3-512", std::nullopt, 48, "digest invalido para SHA3-512"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE((c.options ? "\"" + c.hash + "\"" : std::string("no options")) + " with " +
                 std::to_string(c.digestSize) + " bytes");
    const SignerOptions options{hashByName(c.hash), c.pss};
    Bytes digest(c.digestSize, 0x5A);
    auto signature = signer_->Sign(digest, c.options ? &options : nullptr);
    ASSERT_FALSE(signature.has_value());
    EXPECT_EQ(signature.error().text, c.error);
    // No return value, since the refusal comes from Sign and not from a token call.
    EXPECT_FALSE(signature.error().rv.has_value());
  }
  // A value outside the enumeration, which only a cast can make.
  const SignerOptions cast{static_cast<Hash>(12), std::nullopt};
  auto signature = signer_->Sign(Bytes(32), &cast);
  EXPECT_EQ(signature ? "" : signature.error().text, kUnsupported);
  // The list is not cleared in this test, so one check at the end covers every row and the cast
  // value.
  EXPECT_TRUE(token_.signs.empty());
}

TEST_F(TokenSignerSign, TokenErrorPassesUnchanged) {
  // Set after the signer was built; the fake reads its key list when asked to sign, so the error
  // still takes effect.
  token_.keys[0].signError = Error{"CKR_KEY_FUNCTION_NOT_PERMITTED", 0x68};
  const SignerOptions options{Hash::kSha256, PssRequest{-1}};
  // 32 bytes fit SHA-256, so the length check passes and the call gets as far as the token.
  auto signature = signer_->Sign(Bytes(32), &options);
  ASSERT_FALSE(signature.has_value());
  // The text arrives without the prefix that findVerifiedSigner puts before a signing error during
  // the proof.
  EXPECT_EQ(signature.error().text, "CKR_KEY_FUNCTION_NOT_PERMITTED");
  EXPECT_EQ(signature.error().rv, 0x68u);
}

}  // namespace
}  // namespace varlow
