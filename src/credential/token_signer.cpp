#include "credential/token_signer.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "base/openssl_error.hpp"

namespace varlow {
namespace {

struct HashInfo {
  std::string_view name;
  std::size_t size;
};

// The hashes a signature may name. Whether the token can use one with a given padding is the
// token client's decision; this list only says which names exist and how long their digests are.
constexpr HashInfo kHashes[] = {
    {"MD5", 16},      {"SHA-1", 20},       {"SHA-224", 28},     {"SHA-256", 32},
    {"SHA-384", 48},  {"SHA-512", 64},     {"SHA3-224", 28},    {"SHA3-256", 32},
    {"SHA3-384", 48}, {"SHA3-512", 64},    {"SHA-512/224", 28}, {"SHA-512/256", 32},
};

const HashInfo* findHash(std::string_view name) {
  for (const HashInfo& h : kHashes) {
    if (h.name == name) return &h;
  }
  return nullptr;
}

constexpr int kMinimumRsaBits = 1024;

// RSASSA-PKCS1-v1_5 with SHA-256 over `digest`. Keys under 1024 bits never verify, so a weak
// certificate cannot be matched by whatever key happens to be on the token.
bool verifiesPkcs1Sha256(EVP_PKEY* publicKey, std::span<const std::uint8_t> digest,
                         std::span<const std::uint8_t> signature) {
  if (EVP_PKEY_get_bits(publicKey) < kMinimumRsaBits) return false;
  ERR_clear_error();
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, publicKey, nullptr));
  bool ok = ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
            EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) == 1 &&
            EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digest.data(),
                            digest.size()) == 1;
  // A mismatch is an answer, not a fault: leave nothing queued for the TLS code to misread.
  ERR_clear_error();
  return ok;
}

}  // namespace

TokenSigner::TokenSigner(TokenOperations& client, TokenObject key, EVP_PKEY* publicKey)
    : client_(&client), key_(std::move(key)), public_key_(publicKey) {
  if (publicKey) EVP_PKEY_up_ref(publicKey);
}

Result<std::vector<std::uint8_t>> TokenSigner::Sign(std::span<const std::uint8_t> digest,
                                                    const SignerOptions* options) const {
  const HashInfo* hash = options ? findHash(options->hash) : nullptr;
  if (!hash) return fail(kSignUnsupportedAlgorithm);

  TokenSignOptions token_options;
  token_options.algorithm = "rsa";
  token_options.hash = std::string(hash->name);
  token_options.prehashed = true;
  if (options->pss) {
    token_options.padding = "pss";
    long salt = options->pss->saltLength;
    token_options.saltLength = (salt == 0 || salt == -1) ? static_cast<long>(hash->size) : salt;
  } else {
    token_options.padding = "pkcs1v15";
    token_options.saltLength = 0;
  }

  if (digest.size() != hash->size) {
    return fail("digest invalido para " + std::string(hash->name));
  }

  const Deadline limit = Deadline::after(kTokenSignTimeLimit);
  return client_->sign(limit, key_, digest, token_options);
}

Result<TokenSigner> findVerifiedSigner(const Deadline& runDeadline, TokenOperations& client,
                                       EVP_PKEY* certificatePublicKey,
                                       std::span<const std::uint8_t> certificateId) {
  // An RSA-PSS-only key ("RSA-PSS") cannot check the PKCS#1 v1.5 proof, so it counts as not RSA.
  if (!certificatePublicKey || !EVP_PKEY_is_a(certificatePublicKey, "RSA")) {
    return fail(kCertificateKeyNotRsa);
  }

  auto keys = client.findPrivateKeys(runDeadline);
  if (!keys) return fail(wrap("busca de chaves privadas", std::move(keys.error())));
  if (keys->empty()) return fail(kNoPrivateKey);

  std::vector<const TokenObject*> candidates;
  if (!certificateId.empty()) {
    for (const TokenObject& key : *keys) {
      if (std::ranges::equal(key.id, certificateId)) candidates.push_back(&key);
    }
  }
  if (candidates.empty()) {
    // A lone key is tried whatever its CKA_ID: the proof decides. Among several unmatched keys
    // the bridge will not pick one.
    if (keys->size() != 1) return fail(kAmbiguousPrivateKeys);
    candidates.push_back(&keys->front());
  }

  std::array<std::uint8_t, 32> challenge;
  ERR_clear_error();
  if (RAND_bytes(challenge.data(), static_cast<int>(challenge.size())) != 1) {
    return fail(openSslFailure("RAND_bytes failed"));
  }
  std::array<std::uint8_t, 32> digest;
  unsigned int digest_size = 0;
  int hashed = EVP_Digest(challenge.data(), challenge.size(), digest.data(), &digest_size,
                          EVP_sha256(), nullptr);
  OPENSSL_cleanse(challenge.data(), challenge.size());
  if (hashed != 1 || digest_size != digest.size()) {
    return fail(openSslFailure("SHA-256 of the challenge failed"));
  }

  const SignerOptions proof_options{.hash = "SHA-256", .pss = std::nullopt};
  for (const TokenObject* candidate : candidates) {
    TokenSigner signer(client, *candidate, certificatePublicKey);
    auto signature = signer.Sign(digest, &proof_options);
    if (!signature) {
      return fail(wrap("assinatura local da chave candidata falhou", std::move(signature.error())));
    }
    if (verifiesPkcs1Sha256(certificatePublicKey, digest, *signature)) return signer;
  }
  return fail(kProofMismatch);
}

}  // namespace varlow
