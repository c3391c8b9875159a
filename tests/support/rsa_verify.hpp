#pragma once

// OpenSSL's own verification of an RSA signature, the yardstick for what our signers produce.
// Header-only, for the test programs alone.

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdint>
#include <optional>
#include <span>

#include "base/openssl_ptr.hpp"

namespace varlow::test {

// Whether `signature` over `digest` verifies with `key`, as a TLS peer would check it:
// RSASSA-PKCS1-v1_5 without `salt`, else RSASSA-PSS with MGF1 over the same hash `md` and salt
// length `salt` (RSA_PSS_SALTLEN_DIGEST for the digest's length).
inline bool verifiesDigest(EVP_PKEY* key, const EVP_MD* md, std::optional<int> salt,
                           std::span<const std::uint8_t> digest,
                           std::span<const std::uint8_t> signature) {
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!md || !ctx || EVP_PKEY_verify_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), salt ? RSA_PKCS1_PSS_PADDING : RSA_PKCS1_PADDING) !=
          1 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), md) != 1) {
    return false;
  }
  if (salt && (EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), md) != 1 ||
               EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), *salt) != 1)) {
    return false;
  }
  return EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digest.data(),
                         digest.size()) == 1;
}

}  // namespace varlow::test
