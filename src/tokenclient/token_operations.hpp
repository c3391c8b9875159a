#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/deadline.hpp"
#include "base/error.hpp"
#include "base/hash.hpp"
#include "base/openssl_ptr.hpp"

namespace varlow {

// The bridge's view of one object on the token, as the token client reports it. Numbers are the
// PKCS#11 values (CK_OBJECT_HANDLE, CKO_*, CKK_*), held as unsigned long like CK_ULONG.
struct TokenObject {
  unsigned long handle = 0;
  unsigned long objectClass = 0;
  std::optional<unsigned long> keyType;  // unset for certificates
  std::string algorithm;                 // "rsa" for an RSA key; empty when unknown or unset
  std::string uniqueId;                  // CKA_UNIQUE_ID, empty when the token gives none
  std::string label;                     // CKA_LABEL bytes
  std::vector<std::uint8_t> id;          // CKA_ID bytes, empty when absent
  unsigned long modulusBits = 0;
  // CKA_ALWAYS_AUTHENTICATE is true: the token wants the PIN again before every signature with
  // this key (private keys only).
  bool alwaysAuthenticate = false;
};

// A certificate object whose CKA_VALUE parsed as DER X.509.
struct TokenCertificate {
  TokenObject object;
  X509Ptr certificate;
};

// What an enumeration gives: the parsed certificates, and an error when the operation failed or
// objects were skipped. Either or both may be present.
struct CertificateEnumeration {
  std::vector<TokenCertificate> certificates;
  std::optional<Error> error;
};

// How a digest is to be signed with an RSA key (both paddings are RSA's). `saltLength` counts
// with PSS only and is read as pssSaltLength (base/hash.hpp) says: 0 and -1 ask for a salt as long
// as the digest.
struct TokenSignOptions {
  Hash hash = Hash::kSha256;
  Padding padding = Padding::kPkcs1v15;
  long saltLength = 0;
};

// The operations the bridge runs on an open token client. The client serialises them on its one
// session; they may be called from any thread, one at a time.
class TokenOperations {
 public:
  virtual ~TokenOperations() = default;
  // All X.509 certificate objects, in the order the module returned them.
  virtual CertificateEnumeration enumerateCertificates(const Deadline& deadline) = 0;
  // Every private-key object the session can see, in the module's order.
  virtual Result<std::vector<TokenObject>> findPrivateKeys(const Deadline& deadline) = 0;
  // Signs `digest` with `key`; the raw signature, as many bytes as the modulus.
  virtual Result<std::vector<std::uint8_t>> sign(const Deadline& deadline, const TokenObject& key,
                                                 std::span<const std::uint8_t> digest,
                                                 const TokenSignOptions& options) = 0;
  // Whether the token lists the mechanism of `padding` (CKM_RSA_PKCS, CKM_RSA_PKCS_PSS) with
  // CKF_SIGN: sign refuses the other padding before it reaches the module.
  virtual bool signsWith(Padding padding) = 0;
};

}  // namespace varlow
