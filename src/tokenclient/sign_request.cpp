#include "tokenclient/sign_request.hpp"

#include <string_view>

#include "tokenclient/text.hpp"

namespace varlow {
namespace {

// DER of DigestInfo up to the digest: SEQUENCE { AlgorithmIdentifier { OID, NULL },
// OCTET STRING header }.
constexpr std::uint8_t kSha1Prefix[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                        0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
// The SHA-2 and SHA-3 hashes share the arc 2.16.840.1.101.3.4.2.n.
#define VARLOW_NIST_HASH_PREFIX(total, n, size)                                                \
  {                                                                                            \
    0x30, total, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, n, 0x05, \
        0x00, 0x04, size                                                                       \
  }
constexpr std::uint8_t kSha224Prefix[] = VARLOW_NIST_HASH_PREFIX(0x2d, 0x04, 0x1c);
constexpr std::uint8_t kSha256Prefix[] = VARLOW_NIST_HASH_PREFIX(0x31, 0x01, 0x20);
constexpr std::uint8_t kSha384Prefix[] = VARLOW_NIST_HASH_PREFIX(0x41, 0x02, 0x30);
constexpr std::uint8_t kSha512Prefix[] = VARLOW_NIST_HASH_PREFIX(0x51, 0x03, 0x40);
constexpr std::uint8_t kSha3_224Prefix[] = VARLOW_NIST_HASH_PREFIX(0x2d, 0x07, 0x1c);
constexpr std::uint8_t kSha3_256Prefix[] = VARLOW_NIST_HASH_PREFIX(0x31, 0x08, 0x20);
constexpr std::uint8_t kSha3_384Prefix[] = VARLOW_NIST_HASH_PREFIX(0x41, 0x09, 0x30);
constexpr std::uint8_t kSha3_512Prefix[] = VARLOW_NIST_HASH_PREFIX(0x51, 0x0a, 0x40);
#undef VARLOW_NIST_HASH_PREFIX

struct HashRow {
  std::string_view name;
  std::size_t size;
  std::span<const std::uint8_t> prefix;  // empty: no PKCS#1 v1.5 on the token
  CK_MECHANISM_TYPE pssHash;             // 0 with mgf 0: no PSS on the token
  CK_RSA_PKCS_MGF_TYPE mgf;
};

const HashRow kHashes[] = {
    {"MD5", 16, {}, 0, 0},
    {"SHA-1", 20, kSha1Prefix, CKM_SHA_1, CKG_MGF1_SHA1},
    {"SHA-224", 28, kSha224Prefix, CKM_SHA224, CKG_MGF1_SHA224},
    {"SHA-256", 32, kSha256Prefix, CKM_SHA256, CKG_MGF1_SHA256},
    {"SHA-384", 48, kSha384Prefix, CKM_SHA384, CKG_MGF1_SHA384},
    {"SHA-512", 64, kSha512Prefix, CKM_SHA512, CKG_MGF1_SHA512},
    {"SHA3-224", 28, kSha3_224Prefix, CKM_SHA3_224, CKG_MGF1_SHA3_224},
    {"SHA3-256", 32, kSha3_256Prefix, CKM_SHA3_256, CKG_MGF1_SHA3_256},
    {"SHA3-384", 48, kSha3_384Prefix, CKM_SHA3_384, CKG_MGF1_SHA3_384},
    {"SHA3-512", 64, kSha3_512Prefix, CKM_SHA3_512, CKG_MGF1_SHA3_512},
    {"SHA-512/224", 28, {}, 0, 0},
    {"SHA-512/256", 32, {}, 0, 0},
};

const HashRow* findHash(std::string_view name) {
  for (const HashRow& row : kHashes) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

}  // namespace

Result<SignRequest> buildSignRequest(std::span<const std::uint8_t> digest,
                                     const TokenSignOptions& options) {
  if (!options.prehashed) return fail("pkcs11: signing needs a digest, not the message");
  const HashRow* hash = findHash(options.hash);
  SignRequest request;
  if (options.padding == "pkcs1v15") {
    if (!hash || hash->prefix.empty()) {
      return fail("pkcs11: RSA PKCS#1 v1.5 does not support hash " + options.hash);
    }
    request.mechanism = CKM_RSA_PKCS;
    request.mechanismName = "rsa-pkcs";
    request.data.assign(hash->prefix.begin(), hash->prefix.end());
    request.data.insert(request.data.end(), digest.begin(), digest.end());
    return request;
  }
  if (options.padding == "pss") {
    if (!hash || hash->mgf == 0) return fail("pkcs11: unsupported hash " + options.hash);
    request.mechanism = CKM_RSA_PKCS_PSS;
    request.mechanismName = "rsa-pss";
    CK_ULONG salt = options.saltLength < 1 ? static_cast<CK_ULONG>(hash->size)
                                           : static_cast<CK_ULONG>(options.saltLength);
    request.pss = CK_RSA_PKCS_PSS_PARAMS{hash->pssHash, hash->mgf, salt};
    request.data.assign(digest.begin(), digest.end());
    return request;
  }
  return fail("pkcs11: unsupported padding " + quoted(options.padding));
}

}  // namespace varlow
