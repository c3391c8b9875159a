/*
 * Tests how a digest and options become a signing request, without a token or module. The PKCS#1
 * v1.5 test compares the bytes with a DigestInfo encoded by OpenSSL, so the prefixes are checked
 * against an independent source. The PSS test checks the parameters and that the digest stays
 * bare, and the last test pins the exact text of each refusal.
 */
#include "tokenclient/sign_request.hpp"

#include <gtest/gtest.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/hash.hpp"
#include "base/openssl_ptr.hpp"

namespace varlow {
namespace {

// OpenSSL's own DER DigestInfo (X509_SIG has its structure) for the hash `nid` over `digest`.
std::vector<std::uint8_t> opensslDigestInfo(int nid, const std::vector<std::uint8_t>& digest) {
  X509SigPtr sig(X509_SIG_new());
  X509_ALGOR* algorithm = nullptr;
  ASN1_OCTET_STRING* octets = nullptr;
  // Both pointers refer to parts inside sig, which keeps ownership; they are filled in place and
  // not freed here.
  X509_SIG_getm(sig.get(), &algorithm, &octets);
  // V_ASN1_NULL writes an explicit NULL as the algorithm parameters. Leaving them out would
  // shorten the encoding by two bytes and no longer match the prefixes.
  X509_ALGOR_set0(algorithm, OBJ_nid2obj(nid), V_ASN1_NULL, nullptr);
  ASN1_OCTET_STRING_set(octets, digest.data(), static_cast<int>(digest.size()));
  unsigned char* der = nullptr;
  // With der null on entry, OpenSSL allocates the buffer itself and the caller has to free it.
  int n = i2d_X509_SIG(sig.get(), &der);
  // A failed encoding gives n of zero or less and so an empty vector, which then fails the
  // comparison in the test instead of reading a bad range.
  std::vector<std::uint8_t> out(der, der + (n > 0 ? n : 0));
  OPENSSL_free(der);
  return out;
}

TEST(SignRequest, Pkcs1DigestInfoMatchesOpenSSL) {
  struct Case {
    Hash hash;
    int nid;
    std::size_t size;
    // Expected length of the DER before the digest. SHA-1 has 15 where the others have 19, because
    // its object identifier is encoded in 5 bytes and theirs in 9.
    std::size_t prefix;
  };
  static constexpr Case kCases[] = {
      {Hash::kSha1, NID_sha1, 20, 15},         {Hash::kSha224, NID_sha224, 28, 19},
      {Hash::kSha256, NID_sha256, 32, 19},     {Hash::kSha384, NID_sha384, 48, 19},
      {Hash::kSha512, NID_sha512, 64, 19},     {Hash::kSha3_224, NID_sha3_224, 28, 19},
      {Hash::kSha3_256, NID_sha3_256, 32, 19}, {Hash::kSha3_384, NID_sha3_384, 48, 19},
      {Hash::kSha3_512, NID_sha3_512, 64, 19},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(findHash(c.hash)->name);
    std::vector<std::uint8_t> digest(c.size);
    // Multiplying by 7 gives each position its own byte value, even past the wrap at 256 (i = 37
    // gives 259, stored as 3), so swapped or shifted digest bytes would show.
    for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<std::uint8_t>(i * 7);
    // Padding is left at its default, so this also pins that default to PKCS#1 v1.5.
    auto request = buildSignRequest(digest, {.hash = c.hash});
    ASSERT_TRUE(request) << request.error().text;
    EXPECT_EQ(request->mechanism, CKM_RSA_PKCS);
    EXPECT_EQ(request->mechanismName, "rsa-pkcs");
    EXPECT_FALSE(request->pss);
    // For SHA-1 this is 15 + 20 = 35 bytes. Checking the size apart from the content tells a wrong
    // length from wrong bytes.
    EXPECT_EQ(request->data.size(), c.prefix + c.size);
    EXPECT_EQ(request->data, opensslDigestInfo(c.nid, digest));
  }
}

TEST(SignRequest, PssParameters) {
  struct Case {
    Hash hash;
    std::size_t size;
    // The salt length asked for; sLen below is the one the module should be given, and the two
    // differ wherever the request is zero or negative.
    long salt;
    CK_MECHANISM_TYPE hashAlg;
    CK_RSA_PKCS_MGF_TYPE mgf;
    CK_ULONG sLen;
  };
  // The salt length is read here and nowhere else: 0, -1 and any other negative value give the
  // digest size, a positive one passes unchanged.
  static constexpr Case kCases[] = {
      {Hash::kSha384, 48, 0, CKM_SHA384, CKG_MGF1_SHA384, 48},
      {Hash::kSha384, 48, -1, CKM_SHA384, CKG_MGF1_SHA384, 48},
      {Hash::kSha384, 48, -2, CKM_SHA384, CKG_MGF1_SHA384, 48},
      {Hash::kSha256, 32, 20, CKM_SHA256, CKG_MGF1_SHA256, 20},
      {Hash::kSha256, 32, 1, CKM_SHA256, CKG_MGF1_SHA256, 1},
      {Hash::kSha1, 20, 0, CKM_SHA_1, CKG_MGF1_SHA1, 20},
      {Hash::kSha224, 28, 0, CKM_SHA224, CKG_MGF1_SHA224, 28},
      {Hash::kSha512, 64, 64, CKM_SHA512, CKG_MGF1_SHA512, 64},
      {Hash::kSha3_224, 28, 0, CKM_SHA3_224, CKG_MGF1_SHA3_224, 28},
      {Hash::kSha3_256, 32, 0, CKM_SHA3_256, CKG_MGF1_SHA3_256, 32},
      {Hash::kSha3_384, 48, 0, CKM_SHA3_384, CKG_MGF1_SHA3_384, 48},
      {Hash::kSha3_512, 64, 0, CKM_SHA3_512, CKG_MGF1_SHA3_512, 64},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(findHash(c.hash)->name) + " salt " + std::to_string(c.salt));
    std::vector<std::uint8_t> digest(c.size, 0x5a);
    auto request =
        buildSignRequest(digest, {.hash = c.hash, .padding = Padding::kPss, .saltLength = c.salt});
    ASSERT_TRUE(request) << request.error().text;
    EXPECT_EQ(request->mechanism, CKM_RSA_PKCS_PSS);
    EXPECT_EQ(request->mechanismName, "rsa-pss");
    // Asserted because the lines below dereference the optional.
    ASSERT_TRUE(request->pss);
    EXPECT_EQ(request->pss->hashAlg, c.hashAlg);
    EXPECT_EQ(request->pss->mgf, c.mgf);
    EXPECT_EQ(request->pss->sLen, c.sLen);
    EXPECT_EQ(request->data, digest);  // the digest alone, never a padded block
  }
}

// Each row must fail with exactly this text. The MD5 row with 32 bytes is wrong in both hash and
// length and so fixes which of the two is reported.
TEST(SignRequest, Refusals) {
  struct Case {
    Hash hash;
    Padding padding;
    std::size_t digestSize;
    const char* error;
  };
  static constexpr Case kCases[] = {
      // What the token is not asked for, whatever the digest.
      {Hash::kMd5, Padding::kPkcs1v15, 16, "pkcs11: RSA PKCS#1 v1.5 does not support hash MD5"},
      {Hash::kSha512_224, Padding::kPkcs1v15, 28,
       "pkcs11: RSA PKCS#1 v1.5 does not support hash SHA-512/224"},
      {Hash::kSha512_256, Padding::kPkcs1v15, 32,
       "pkcs11: RSA PKCS#1 v1.5 does not support hash SHA-512/256"},
      {Hash::kMd5, Padding::kPss, 16, "pkcs11: unsupported hash MD5"},
      {Hash::kSha512_224, Padding::kPss, 28, "pkcs11: unsupported hash SHA-512/224"},
      {Hash::kSha512_256, Padding::kPss, 32, "pkcs11: unsupported hash SHA-512/256"},
      {Hash::kMd5, Padding::kPkcs1v15, 32, "pkcs11: RSA PKCS#1 v1.5 does not support hash MD5"},
      // A digest that the hash did not make: a DigestInfo around it would lie about it.
      {Hash::kSha256, Padding::kPkcs1v15, 31, "pkcs11: SHA-256 digest must be 32 bytes, not 31"},
      {Hash::kSha256, Padding::kPkcs1v15, 33, "pkcs11: SHA-256 digest must be 32 bytes, not 33"},
      {Hash::kSha1, Padding::kPkcs1v15, 32, "pkcs11: SHA-1 digest must be 20 bytes, not 32"},
      {Hash::kSha3_512, Padding::kPkcs1v15, 0, "pkcs11: SHA3-512 digest must be 64 bytes, not 0"},
      {Hash::kSha384, Padding::kPss, 32, "pkcs11: SHA-384 digest must be 48 bytes, not 32"},
      // Values outside the enumerations, which only a cast can make.
      {static_cast<Hash>(99), Padding::kPkcs1v15, 32, "pkcs11: unsupported hash value 99"},
      {static_cast<Hash>(-1), Padding::kPss, 32, "pkcs11: unsupported hash value -1"},
      {Hash::kSha256, static_cast<Padding>(7), 32, "pkcs11: unsupported padding value 7"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.error);
    // Zero bytes are enough, since these refusals depend on the length and not on the content.
    std::vector<std::uint8_t> digest(c.digestSize);
    auto request = buildSignRequest(digest, {.hash = c.hash, .padding = c.padding});
    // Stops here on an unexpected success, as error() is read next.
    ASSERT_FALSE(request);
    EXPECT_EQ(request.error().text, c.error);
    // The refusal is made before any PKCS#11 call, so there is no return value to carry, and
    // recoveryFor would answer kNone for such an error.
    EXPECT_FALSE(request.error().rv);
  }
}

}  // namespace
}  // namespace varlow
