#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "base/hash.hpp"

namespace varlow {

// The refusal of Signer::Sign for options it cannot serve, as the run prints it.
inline constexpr const char* kSignUnsupportedAlgorithm = "algoritmo de assinatura nao suportado";

// A request for RSA-PSS. `saltLength` 0 means automatic and -1 as long as the digest; both give a
// salt as long as the digest, and pssSaltLength (base/hash.hpp) says how every value is read.
struct PssRequest {
  long saltLength = 0;
};

// How a caller asks a Signer to sign a digest: the hash that made it, and RSA-PSS when `pss` is
// set, PKCS#1 v1.5 otherwise. No hash, or a value outside the enumeration, is refused.
struct SignerOptions {
  std::optional<Hash> hash;
  std::optional<PssRequest> pss;
};

// The client certificate's private key as the TLS code sees it: the public half to choose
// signature schemes, and signatures of digests made wherever the key lives. Implementations hold
// no state that a signature changes; Sign may be called from any thread, one call at a time.
class Signer {
 public:
  virtual ~Signer() = default;

  // The certificate's RSA public key, owned by the signer (up-ref it to keep it longer).
  virtual EVP_PKEY* Public() const = 0;

  // Signs an already computed digest with the hash and padding of `options`, giving the raw RSA
  // signature (as many bytes as the modulus). Refuses as checkSignRequest does before anything
  // else; the other errors are the implementation's.
  virtual Result<std::vector<std::uint8_t>> Sign(std::span<const std::uint8_t> digest,
                                                 const SignerOptions* options) const = 0;

  // Whether Sign can serve RSA-PSS at all. Many tokens sign PKCS#1 v1.5 only; the TLS client
  // then offers the server none of the PSS schemes rather than fail the handshake in Sign.
  virtual bool signsPss() const = 0;

 protected:
  Signer() = default;
  Signer(const Signer&) = default;
  Signer& operator=(const Signer&) = default;
};

// The checks every Signer makes first, in this order: kSignUnsupportedAlgorithm when `options` is
// null or names no hash of the table, then "digest invalido para <hash name>" when the digest's
// length is not that hash's size. On success, the hash's row.
Result<const HashInfo*> checkSignRequest(std::span<const std::uint8_t> digest,
                                         const SignerOptions* options);

}  // namespace varlow
