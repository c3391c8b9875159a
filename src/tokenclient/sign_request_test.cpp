#include "tokenclient/sign_request.hpp"

#include <gtest/gtest.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <cstdint>
#include <vector>

#include "base/openssl_ptr.hpp"

namespace varlow {
namespace {

// OpenSSL's own DER DigestInfo (X509_SIG has its structure) for the hash `nid` over `digest`.
std::vector<std::uint8_t> opensslDigestInfo(int nid, const std::vector<std::uint8_t>& digest) {
  X509SigPtr sig(X509_SIG_new());
  X509_ALGOR* algorithm = nullptr;
  ASN1_OCTET_STRING* octets = nullptr;
  X509_SIG_getm(sig.get(), &algorithm, &octets);
  X509_ALGOR_set0(algorithm, OBJ_nid2obj(nid), V_ASN1_NULL, nullptr);
  ASN1_OCTET_STRING_set(octets, digest.data(), static_cast<int>(digest.size()));
  unsigned char* der = nullptr;
  int n = i2d_X509_SIG(sig.get(), &der);
  std::vector<std::uint8_t> out(der, der + (n > 0 ? n : 0));
  OPENSSL_free(der);
  return out;
}

TEST(SignRequest, Pkcs1DigestInfoMatchesOpenSSL) {
  struct Case {
    const char* hash;
    int nid;
    std::size_t size;
    std::size_t prefix;
  };
  static constexpr Case kCases[] = {
      {"SHA-1", NID_sha1, 20, 15},          {"SHA-224", NID_sha224, 28, 19},
      {"SHA-256", NID_sha256, 32, 19},      {"SHA-384", NID_sha384, 48, 19},
      {"SHA-512", NID_sha512, 64, 19},      {"SHA3-224", NID_sha3_224, 28, 19},
      {"SHA3-256", NID_sha3_256, 32, 19},   {"SHA3-384", NID_sha3_384, 48, 19},
      {"SHA3-512", NID_sha3_512, 64, 19},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.hash);
    std::vector<std::uint8_t> digest(c.size);
    for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<std::uint8_t>(i * 7);
    TokenSignOptions options;
    options.hash = c.hash;
    auto request = buildSignRequest(digest, options);
    ASSERT_TRUE(request) << request.error().text;
    EXPECT_EQ(request->mechanism, CKM_RSA_PKCS);
    EXPECT_EQ(request->mechanismName, "rsa-pkcs");
    EXPECT_FALSE(request->pss);
    EXPECT_EQ(request->data.size(), c.prefix + c.size);
    EXPECT_EQ(request->data, opensslDigestInfo(c.nid, digest));
  }
}

TEST(SignRequest, PssParameters) {
  struct Case {
    const char* hash;
    std::size_t size;
    long salt;
    CK_MECHANISM_TYPE hashAlg;
    CK_RSA_PKCS_MGF_TYPE mgf;
    CK_ULONG sLen;
  };
  static constexpr Case kCases[] = {
      {"SHA-384", 48, 0, CKM_SHA384, CKG_MGF1_SHA384, 48},
      {"SHA-384", 48, -1, CKM_SHA384, CKG_MGF1_SHA384, 48},
      {"SHA-256", 32, 20, CKM_SHA256, CKG_MGF1_SHA256, 20},
      {"SHA-1", 20, 0, CKM_SHA_1, CKG_MGF1_SHA1, 20},
      {"SHA-224", 28, 0, CKM_SHA224, CKG_MGF1_SHA224, 28},
      {"SHA-512", 64, 64, CKM_SHA512, CKG_MGF1_SHA512, 64},
      {"SHA3-224", 28, 0, CKM_SHA3_224, CKG_MGF1_SHA3_224, 28},
      {"SHA3-256", 32, 0, CKM_SHA3_256, CKG_MGF1_SHA3_256, 32},
      {"SHA3-384", 48, 0, CKM_SHA3_384, CKG_MGF1_SHA3_384, 48},
      {"SHA3-512", 64, 0, CKM_SHA3_512, CKG_MGF1_SHA3_512, 64},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.hash) + " salt " + std::to_string(c.salt));
    std::vector<std::uint8_t> digest(c.size, 0x5a);
    TokenSignOptions options;
    options.hash = c.hash;
    options.padding = "pss";
    options.saltLength = c.salt;
    auto request = buildSignRequest(digest, options);
    ASSERT_TRUE(request) << request.error().text;
    EXPECT_EQ(request->mechanism, CKM_RSA_PKCS_PSS);
    EXPECT_EQ(request->mechanismName, "rsa-pss");
    ASSERT_TRUE(request->pss);
    EXPECT_EQ(request->pss->hashAlg, c.hashAlg);
    EXPECT_EQ(request->pss->mgf, c.mgf);
    EXPECT_EQ(request->pss->sLen, c.sLen);
    EXPECT_EQ(request->data, digest);  // the digest alone, never a padded block
  }
}

TEST(SignRequest, Refusals) {
  struct Case {
    const char* hash;
    const char* padding;
    const char* error;
  };
  static constexpr Case kCases[] = {
      {"MD5", "pkcs1v15", "pkcs11: RSA PKCS#1 v1.5 does not support hash MD5"},
      {"SHA-512/224", "pkcs1v15", "pkcs11: RSA PKCS#1 v1.5 does not support hash SHA-512/224"},
      {"SHA-512/256", "pkcs1v15", "pkcs11: RSA PKCS#1 v1.5 does not support hash SHA-512/256"},
      {"BLAKE2b-512", "pkcs1v15", "pkcs11: RSA PKCS#1 v1.5 does not support hash BLAKE2b-512"},
      {"MD5", "pss", "pkcs11: unsupported hash MD5"},
      {"SHA-512/224", "pss", "pkcs11: unsupported hash SHA-512/224"},
      {"SHA-512/256", "pss", "pkcs11: unsupported hash SHA-512/256"},
      {"", "pss", "pkcs11: unsupported hash "},
      {"SHA-256", "raw", "pkcs11: unsupported padding \"raw\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.error);
    TokenSignOptions options;
    options.hash = c.hash;
    options.padding = c.padding;
    std::vector<std::uint8_t> digest(16);
    auto request = buildSignRequest(digest, options);
    ASSERT_FALSE(request);
    EXPECT_EQ(request.error().text, c.error);
    EXPECT_FALSE(request.error().rv);
  }
}

}  // namespace
}  // namespace varlow
