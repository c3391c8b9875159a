#pragma once

// A token client for tests that keeps its private keys in OpenSSL software keys, so a proof
// against it really verifies or really fails, and that records every call it receives.

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/openssl_ptr.hpp"
#include "base/deadline.hpp"
#include "base/error.hpp"
#include "tokenclient/token_object.hpp"

namespace varlow::testing {

inline const EVP_MD* testDigestByName(const std::string& hash) {
  if (hash == "MD5") return EVP_md5();
  if (hash == "SHA-1") return EVP_sha1();
  if (hash == "SHA-224") return EVP_sha224();
  if (hash == "SHA-256") return EVP_sha256();
  if (hash == "SHA-384") return EVP_sha384();
  if (hash == "SHA-512") return EVP_sha512();
  if (hash == "SHA3-224") return EVP_sha3_224();
  if (hash == "SHA3-256") return EVP_sha3_256();
  if (hash == "SHA3-384") return EVP_sha3_384();
  if (hash == "SHA3-512") return EVP_sha3_512();
  if (hash == "SHA-512/224") return EVP_sha512_224();
  if (hash == "SHA-512/256") return EVP_sha512_256();
  return nullptr;
}

// One private key as the fake token shows it.
struct FakeKey {
  TokenObject object;
  EVP_PKEY* signingKey = nullptr;    // borrowed; null signs with kFakeSignature
  std::optional<Error> signError;    // returned by sign instead of a signature
};

// What a key without a software key "signs": lets tests see a result passed through unchanged.
inline const std::vector<std::uint8_t> kFakeSignature = {0xC0, 0xFF, 0xEE};

struct FakeSignCall {
  unsigned long handle;
  TokenSignOptions options;
  std::vector<std::uint8_t> digest;
  std::optional<Deadline::Clock::duration> remaining;  // of the deadline received
};

class FakeToken : public TokenOperations {
 public:
  std::vector<FakeKey> keys;
  std::optional<Error> searchError;
  std::vector<std::optional<Deadline::Clock::duration>> searches;  // remaining time per search
  std::vector<FakeSignCall> signs;

  CertificateEnumeration enumerateCertificates(const Deadline&) override { return {}; }

  Result<std::vector<TokenObject>> findPrivateKeys(const Deadline& deadline) override {
    searches.push_back(deadline.remaining());
    if (searchError) return fail(*searchError);
    if (auto ok = deadline.check(); !ok) return fail(ok.error());
    std::vector<TokenObject> objects;
    for (const FakeKey& k : keys) objects.push_back(k.object);
    return objects;
  }

  Result<std::vector<std::uint8_t>> sign(const Deadline& deadline, const TokenObject& key,
                                         std::span<const std::uint8_t> digest,
                                         const TokenSignOptions& options) override {
    signs.push_back(FakeSignCall{key.handle, options, {digest.begin(), digest.end()},
                                 deadline.remaining()});
    if (auto ok = deadline.check(); !ok) return fail(ok.error());
    for (const FakeKey& k : keys) {
      if (k.object.handle != key.handle) continue;
      if (k.signError) return fail(*k.signError);
      if (!k.signingKey) return kFakeSignature;
      return softwareSign(k.signingKey, digest, options);
    }
    return fail("pkcs11: object with handle " + std::to_string(key.handle) +
                " was not found in current session");
  }

 private:
  static Result<std::vector<std::uint8_t>> softwareSign(EVP_PKEY* key,
                                                        std::span<const std::uint8_t> digest,
                                                        const TokenSignOptions& options) {
    const EVP_MD* md = testDigestByName(options.hash);
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    bool pss = options.padding == "pss";
    if (!md || !ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), pss ? RSA_PKCS1_PSS_PADDING
                                                    : RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), md) != 1 ||
        (pss && EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(),
                                                 static_cast<int>(options.saltLength)) != 1)) {
      return fail("fake token: cannot set up the signature");
    }
    std::size_t len = 0;
    if (EVP_PKEY_sign(ctx.get(), nullptr, &len, digest.data(), digest.size()) != 1) {
      return fail("fake token: signature size query failed");
    }
    std::vector<std::uint8_t> signature(len);
    if (EVP_PKEY_sign(ctx.get(), signature.data(), &len, digest.data(), digest.size()) != 1) {
      return fail("fake token: signing failed");
    }
    signature.resize(len);
    return signature;
  }
};

// A private-key record as a token client would report it.
inline TokenObject fakeKeyObject(unsigned long handle, std::vector<std::uint8_t> id,
                                 std::string algorithm = "rsa") {
  TokenObject o;
  o.handle = handle;
  o.objectClass = 3;                                  // CKO_PRIVATE_KEY
  o.keyType = algorithm == "rsa" ? 0UL : 3UL;         // CKK_RSA or CKK_EC
  o.algorithm = std::move(algorithm);
  o.label = "key " + std::to_string(handle);
  o.id = std::move(id);
  return o;
}

}  // namespace varlow::testing
