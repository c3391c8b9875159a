#pragma once

// A Signer whose key is an OpenSSL software key, for tests of the code that signs through the
// Signer interface without a token: it keeps the interface's refusals and salt rule, records what
// it was asked, and can be told to fail.

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/hash.hpp"
#include "base/openssl_ptr.hpp"
#include "transport/signer.hpp"

namespace varlow::testing {

// RSA signature of `digest` with `key` in software: PKCS#1 v1.5, or PSS with MGF1 over the same
// hash and the salt length that pssSaltLength gives for `saltLength`. The digest's length is not
// checked here.
inline Result<std::vector<std::uint8_t>> softwareSignDigest(EVP_PKEY* key, const HashInfo& hash,
                                                            Padding padding, long saltLength,
                                                            std::span<const std::uint8_t> digest) {
  const bool pss = padding == Padding::kPss;
  EvpMdPtr md(EVP_MD_fetch(nullptr, hash.opensslName, nullptr));
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!md || !ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), pss ? RSA_PKCS1_PSS_PADDING : RSA_PKCS1_PADDING) !=
          1 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), md.get()) != 1 ||
      (pss && (EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), md.get()) != 1 ||
               EVP_PKEY_CTX_set_rsa_pss_saltlen(
                   ctx.get(), static_cast<int>(pssSaltLength(hash, saltLength))) != 1))) {
    return fail("software key: cannot set up a " + std::string(hash.name) + " signature");
  }
  std::size_t length = 0;
  if (EVP_PKEY_sign(ctx.get(), nullptr, &length, digest.data(), digest.size()) != 1) {
    return fail("software key: signature size query failed");
  }
  std::vector<std::uint8_t> signature(length);
  if (EVP_PKEY_sign(ctx.get(), signature.data(), &length, digest.data(), digest.size()) != 1) {
    return fail("software key: signing failed");
  }
  signature.resize(length);
  return signature;
}

// One call of SoftwareSigner::Sign as it arrived.
struct SoftwareSignCall {
  std::optional<SignerOptions> options;  // none: called without options
  std::vector<std::uint8_t> digest;
};

class SoftwareSigner : public Signer {
 public:
  // Signs with `privateKey` (up-referenced); Public() is its public half alone.
  explicit SoftwareSigner(EVP_PKEY* privateKey) : private_key_(upRef(privateKey)) {
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(privateKey, &der);
    const OpenSslBuffer<> owner(der);
    const unsigned char* in = der;
    if (length > 0) public_key_.reset(d2i_PUBKEY(nullptr, &in, length));
  }

  EVP_PKEY* Public() const override { return public_key_.get(); }

  // The refusals of checkSignRequest, then `throwWith` thrown or `failWith` returned when set,
  // else a software signature.
  Result<std::vector<std::uint8_t>> Sign(std::span<const std::uint8_t> digest,
                                         const SignerOptions* options) const override {
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(SoftwareSignCall{options ? std::optional(*options) : std::nullopt,
                                        {digest.begin(), digest.end()}});
    }
    auto hash = checkSignRequest(digest, options);
    if (!hash) return fail(std::move(hash.error()));
    if (throwWith) throw std::runtime_error(*throwWith);
    if (failWith) return fail(*failWith);
    return softwareSignDigest(private_key_.get(), **hash,
                              options->pss ? Padding::kPss : Padding::kPkcs1v15,
                              options->pss ? options->pss->saltLength : 0, digest);
  }

  // A software key can always; `pssAvailable` plays a token without the PSS mechanism.
  bool signsPss() const override { return pssAvailable; }

  // Every call so far, refused ones included.
  std::vector<SoftwareSignCall> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  // Returned by Sign, after its refusals, instead of a signature.
  std::optional<Error> failWith;
  // Thrown by Sign as a std::runtime_error, after its refusals: a signer with a fault.
  std::optional<std::string> throwWith;
  bool pssAvailable = true;

 private:
  EvpPkeyPtr private_key_;
  EvpPkeyPtr public_key_;
  mutable std::mutex mutex_;
  mutable std::vector<SoftwareSignCall> calls_;
};

}  // namespace varlow::testing
