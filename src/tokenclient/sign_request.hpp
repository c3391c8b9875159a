#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "tokenclient/pkcs11.hpp"
#include "tokenclient/token_operations.hpp"

namespace varlow {

// What reaches the module for one RSA signature of a digest.
struct SignRequest {
  CK_MECHANISM_TYPE mechanism = CKM_RSA_PKCS;
  std::string mechanismName;                  // "rsa-pkcs" or "rsa-pss", as messages name it
  std::optional<CK_RSA_PKCS_PSS_PARAMS> pss;  // set for CKM_RSA_PKCS_PSS
  std::vector<std::uint8_t> data;             // DigestInfo (PKCS#1 v1.5) or the digest (PSS)
};

// Builds the mechanism and data for signing `digest` with `options`, the hash's parameters taken
// from kHashTable:
// - PKCS#1 v1.5: CKM_RSA_PKCS over the DER DigestInfo (RFC 8017, EMSA-PKCS1-v1_5 step 2); a hash
//   without a prefix fails with "pkcs11: RSA PKCS#1 v1.5 does not support hash <name>".
// - PSS: CKM_RSA_PKCS_PSS over the digest alone, hashAlg and mgf from the hash, sLen the salt
//   length as pssSaltLength reads it (this is the one place that applies it); a hash without PSS
//   parameters fails with "pkcs11: unsupported hash <name>".
// A digest whose length is not the hash's size fails with "pkcs11: SHA-256 digest must be 32
// bytes, not 31" (hash, size and length filled in): the DigestInfo would name a hash that did
// not make its digest. A hash or padding outside its enumeration fails with "pkcs11: unsupported
// hash value <n>" or "pkcs11: unsupported padding value <n>".
Result<SignRequest> buildSignRequest(std::span<const std::uint8_t> digest,
                                     const TokenSignOptions& options);

}  // namespace varlow
