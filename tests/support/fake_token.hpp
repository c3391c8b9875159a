#pragma once

// A token client for tests that keeps its private keys in OpenSSL software keys, so a proof
// against it really verifies or really fails, and that records every call it receives.

#include <openssl/evp.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/deadline.hpp"
#include "base/error.hpp"
#include "base/hash.hpp"
#include "base/openssl_ptr.hpp"
#include "support/software_signer.hpp"
#include "tokenclient/token_operations.hpp"

namespace varlow::testing {

// One private key as the fake token shows it.
struct FakeKey {
  TokenObject object;
  EVP_PKEY* signingKey = nullptr;  // borrowed; null signs with kFakeSignature
  std::optional<Error> signError;  // returned by sign instead of a signature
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
  bool signsPss = true;  // what signsWith(Padding::kPss) answers; PKCS#1 v1.5 always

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
    signs.push_back(
        FakeSignCall{key.handle, options, {digest.begin(), digest.end()}, deadline.remaining()});
    if (auto ok = deadline.check(); !ok) return fail(ok.error());
    for (const FakeKey& k : keys) {
      if (k.object.handle != key.handle) continue;
      if (k.signError) return fail(*k.signError);
      if (!k.signingKey) return kFakeSignature;
      const HashInfo* hash = findHash(options.hash);
      if (!hash) return fail("fake token: no such hash");
      return softwareSignDigest(k.signingKey, *hash, options.padding, options.saltLength, digest);
    }
    return fail("pkcs11: object with handle " + std::to_string(key.handle) +
                " was not found in current session");
  }

  bool signsWith(Padding padding) override { return padding != Padding::kPss || signsPss; }
};

// A private-key record as a token client would report it.
inline TokenObject fakeKeyObject(unsigned long handle, std::vector<std::uint8_t> id,
                                 std::string algorithm = "rsa") {
  TokenObject o;
  o.handle = handle;
  o.objectClass = 3;                           // CKO_PRIVATE_KEY
  o.keyType = algorithm == "rsa" ? 0UL : 3UL;  // CKK_RSA or CKK_EC
  o.algorithm = std::move(algorithm);
  o.label = "key " + std::to_string(handle);
  o.id = std::move(id);
  return o;
}

}  // namespace varlow::testing
