/*
 * Vets a signing request before any signature is made, turning the chosen hash into its table row.
 */
#include "transport/signer.hpp"

#include <string>

namespace varlow {

Result<const HashInfo*> checkSignRequest(std::span<const std::uint8_t> digest,
                                         const SignerOptions* options) {
  // Null options, no hash and an unknown hash all end as nullptr here.
  const HashInfo* hash = options && options->hash ? findHash(*options->hash) : nullptr;
  if (!hash) return fail(kSignUnsupportedAlgorithm);
  if (digest.size() != hash->size) return fail("digest invalido para " + std::string(hash->name));
  return hash;
}

}  // namespace varlow
