#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "tokenclient/pkcs11.hpp"
#include "tokenclient/token_object.hpp"

namespace varlow {

// What reaches the module for one RSA signature of a digest.
struct SignRequest {
  CK_MECHANISM_TYPE mechanism = CKM_RSA_PKCS;
  std::string mechanismName;                  // "rsa-pkcs" or "rsa-pss", as messages name it
  std::optional<CK_RSA_PKCS_PSS_PARAMS> pss;  // set for CKM_RSA_PKCS_PSS
  std::vector<std::uint8_t> data;             // DigestInfo (PKCS#1 v1.5) or the digest (PSS)
};

// Builds the mechanism and data for signing `digest` with `options`:
// - "pkcs1v15": CKM_RSA_PKCS over the DER DigestInfo (RFC 8017, EMSA-PKCS1-v1_5 step 2); hashes
//   without a prefix fail with "pkcs11: RSA PKCS#1 v1.5 does not support hash %v".
// - "pss": CKM_RSA_PKCS_PSS over the digest, hashAlg/mgf from the hash, sLen the salt length
//   (below 1: the digest size); hashes without PSS parameters fail with
//   "pkcs11: unsupported hash %v".
Result<SignRequest> buildSignRequest(std::span<const std::uint8_t> digest,
                                     const TokenSignOptions& options);

}  // namespace varlow
