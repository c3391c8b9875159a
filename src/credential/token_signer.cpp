#include "credential/token_signer.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <array>
#include <utility>

#include "base/ascii.hpp"
#include "base/openssl_error.hpp"
#include "base/trace.hpp"

namespace varlow {
namespace {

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

// A signature's failure by what happened: its own time limit running out is the token's
// slowness; a return value that says nothing more specific is the signature that failed.
Error signatureFailure(Error error, const Deadline& limit) {
  if (error.code == ErrorCode::kDeadlineExceeded && limit.expired()) {
    error.code = ErrorCode::kTokenTimeout;
  } else if (error.code == ErrorCode::kTokenError || error.code == ErrorCode::kNone) {
    error.code = ErrorCode::kTokenSignatureFailed;
  }
  return error;
}

}  // namespace

TokenSigner::TokenSigner(TokenOperations& client, TokenObject key, EVP_PKEY* publicKey,
                         SignWatch* watch)
    : client_(&client), key_(std::move(key)), public_key_(upRef(publicKey)), watch_(watch) {}

Result<std::vector<std::uint8_t>> TokenSigner::Sign(std::span<const std::uint8_t> digest,
                                                    const SignerOptions* options) const {
  auto hash = checkSignRequest(digest, options);
  if (!hash) return fail(std::move(hash.error()));
  // The salt length goes on as requested: the token client is the one place that reads it.
  const TokenSignOptions token_options{
      .hash = (*hash)->hash,
      .padding = options->pss ? Padding::kPss : Padding::kPkcs1v15,
      .saltLength = options->pss ? options->pss->saltLength : 0,
  };

  const Deadline limit = Deadline::after(kTokenSignTimeLimit);
  // The limit is checked before each token call, not during one: a token that stops answering
  // inside C_Sign is the watch's to end.
  struct Watched {
    SignWatch* watch;
    ~Watched() {
      if (watch) watch->finished();
    }
  } watched{watch_};
  if (watch_) watch_->started(limit);
  const auto started = Deadline::Clock::now();
  auto signature = client_->sign(limit, key_, digest, token_options);
  if (!signature) signature = fail(signatureFailure(std::move(signature.error()), limit));
  if (!trace::enabled()) return signature;

  const std::string what = std::string(options->pss ? "RSA-PSS " : "RSA PKCS#1 v1.5 ") +
                           std::string((*hash)->name) + " on key " + hexBytes(key_.id) + " in " +
                           trace::milliseconds(Deadline::Clock::now() - started);
  if (signature) {
    trace::event(trace::name::kSign, trace::Outcome::kOk, what);
  } else {
    trace::event(trace::name::kSign, trace::Outcome::kFailed, what + ": " + signature.error().text);
  }
  return signature;
}

bool TokenSigner::signsPss() const { return client_->signsWith(Padding::kPss); }

Result<std::vector<TokenObject>> proofCandidates(const std::vector<TokenObject>& keys,
                                                 std::span<const std::uint8_t> certificateId) {
  if (keys.empty()) return fail(kNoPrivateKey, ErrorCode::kKeyNotFound);
  std::vector<TokenObject> candidates;
  if (!certificateId.empty()) {
    for (const TokenObject& key : keys) {
      if (std::ranges::equal(key.id, certificateId)) candidates.push_back(key);
    }
  }
  if (candidates.empty()) {
    // A lone key is tried whatever its CKA_ID: the proof decides. Among several unmatched keys
    // the bridge will not pick one.
    if (keys.size() != 1) return fail(kAmbiguousPrivateKeys, ErrorCode::kKeysAmbiguous);
    candidates.push_back(keys.front());
  }
  return candidates;
}

Result<TokenSigner> findVerifiedSigner(const Deadline& runDeadline, TokenOperations& client,
                                       EVP_PKEY* certificatePublicKey,
                                       std::span<const std::uint8_t> certificateId,
                                       SignWatch* watch) {
  // An RSA-PSS-only key ("RSA-PSS") cannot check the PKCS#1 v1.5 proof, so it counts as not RSA.
  if (!certificatePublicKey || !EVP_PKEY_is_a(certificatePublicKey, "RSA")) {
    return fail(kCertificateKeyNotRsa, ErrorCode::kCertificateUnsupported);
  }

  auto keys = client.findPrivateKeys(runDeadline);
  if (!keys) return fail(wrap(kKeySearchFailed, std::move(keys.error())));
  auto candidates = proofCandidates(*keys, certificateId);
  if (!candidates) return fail(std::move(candidates.error()));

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

  const SignerOptions proof_options{.hash = Hash::kSha256, .pss = std::nullopt};
  trace::eventWith(trace::name::kSign, [&] {
    return "key proof: " + std::to_string(keys->size()) + " private key(s), " +
           std::to_string(candidates->size()) + " candidate(s)";
  });
  for (const TokenObject& candidate : *candidates) {
    TokenSigner signer(client, candidate, certificatePublicKey, watch);
    auto signature = signer.Sign(digest, &proof_options);
    if (!signature) {
      return fail(wrap(kProofSignatureFailed, std::move(signature.error())));
    }
    if (verifiesPkcs1Sha256(certificatePublicKey, digest, *signature)) return signer;
  }
  return fail(kProofMismatch, ErrorCode::kKeyMismatch);
}

}  // namespace varlow
