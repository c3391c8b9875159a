/*
 * Turns a digest and signing options into the mechanism, parameters and bytes for a token's RSA
 * signature. Compile-time checks first tie the shared hash table to the PKCS#11 constants.
 * buildSignRequest then looks up the hash, lets the padding choose the mechanism and any prefix,
 * checks the digest length and appends the digest.
 */
#include "tokenclient/sign_request.hpp"

#include <string>

#include "base/hash.hpp"

namespace varlow {
namespace {

// The table in base holds the PKCS#11 numbers as plain numbers; here they meet the standard's
// names.
constexpr bool pssColumnsAre(Hash hash, CK_MECHANISM_TYPE hashAlg, CK_RSA_PKCS_MGF_TYPE mgf) {
  // By index, not through findHash: GCC's sanitizers make comparing a table address with null
  // non-constant.
  const HashInfo& row = kHashTable[static_cast<std::size_t>(hash)];
  // Comparing row.hash as well catches a table whose order has drifted from the enumeration, which
  // would make the index pick another hash's row.
  return row.hash == hash && row.pkcs11Hash == hashAlg && row.pkcs11Mgf == mgf;
}
// Zeros mark a hash without PSS parameters; the PSS branch below refuses a row whose pkcs11Mgf is
// 0.
static_assert(pssColumnsAre(Hash::kMd5, 0, 0));
static_assert(pssColumnsAre(Hash::kSha1, CKM_SHA_1, CKG_MGF1_SHA1));
static_assert(pssColumnsAre(Hash::kSha224, CKM_SHA224, CKG_MGF1_SHA224));
static_assert(pssColumnsAre(Hash::kSha256, CKM_SHA256, CKG_MGF1_SHA256));
static_assert(pssColumnsAre(Hash::kSha384, CKM_SHA384, CKG_MGF1_SHA384));
static_assert(pssColumnsAre(Hash::kSha512, CKM_SHA512, CKG_MGF1_SHA512));
static_assert(pssColumnsAre(Hash::kSha3_224, CKM_SHA3_224, CKG_MGF1_SHA3_224));
static_assert(pssColumnsAre(Hash::kSha3_256, CKM_SHA3_256, CKG_MGF1_SHA3_256));
static_assert(pssColumnsAre(Hash::kSha3_384, CKM_SHA3_384, CKG_MGF1_SHA3_384));
static_assert(pssColumnsAre(Hash::kSha3_512, CKM_SHA3_512, CKG_MGF1_SHA3_512));
static_assert(pssColumnsAre(Hash::kSha512_224, 0, 0));
static_assert(pssColumnsAre(Hash::kSha512_256, 0, 0));

}  // namespace

Result<SignRequest> buildSignRequest(std::span<const std::uint8_t> digest,
                                     const TokenSignOptions& options) {
  const HashInfo* hash = findHash(options.hash);
  if (!hash) {
    return fail("pkcs11: unsupported hash value " + std::to_string(static_cast<int>(options.hash)));
  }
  SignRequest request;
  switch (options.padding) {
    case Padding::kPkcs1v15:
      if (hash->digestInfoPrefix.empty()) {
        return fail("pkcs11: RSA PKCS#1 v1.5 does not support hash " + std::string(hash->name));
      }
      request.mechanism = CKM_RSA_PKCS;
      request.mechanismName = "rsa-pkcs";
      // The prefix goes in first and the digest follows after the switch: for SHA-256, 19 + 32 =
      // 51 bytes.
      request.data.assign(hash->digestInfoPrefix.begin(), hash->digestInfoPrefix.end());
      break;
    case Padding::kPss:
      if (hash->pkcs11Mgf == 0) return fail("pkcs11: unsupported hash " + std::string(hash->name));
      request.mechanism = CKM_RSA_PKCS_PSS;
      request.mechanismName = "rsa-pss";
      // A saltLength of -1 with SHA-384 becomes 48 here, while 20 with SHA-256 stays 20.
      request.pss = CK_RSA_PKCS_PSS_PARAMS{hash->pkcs11Hash, hash->pkcs11Mgf,
                                           pssSaltLength(*hash, options.saltLength)};
      break;
    default:
      return fail("pkcs11: unsupported padding value " +
                  std::to_string(static_cast<int>(options.padding)));
  }
  // Checked after the switch, so an unsupported hash is reported as such even when the length is
  // wrong too: MD5 with 32 bytes names the hash, not the size.
  if (digest.size() != hash->size) {
    return fail("pkcs11: " + std::string(hash->name) + " digest must be " +
                std::to_string(hash->size) + " bytes, not " + std::to_string(digest.size()));
  }
  // For PSS, data is still empty at this point, so it ends up as the digest alone.
  request.data.insert(request.data.end(), digest.begin(), digest.end());
  return request;
}

}  // namespace varlow
