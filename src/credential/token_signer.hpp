#pragma once

#include <openssl/evp.h>

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "base/deadline.hpp"
#include "base/error.hpp"
#include "base/openssl_ptr.hpp"
#include "tokenclient/token_operations.hpp"
#include "transport/signer.hpp"

namespace varlow {

// The refusals of findVerifiedSigner, as the run prints them (Sign's are in transport/signer.hpp).
inline constexpr const char* kCertificateKeyNotRsa = "certificado nao possui chave publica RSA";
inline constexpr const char* kNoPrivateKey =
    "SafeSign nao apresentou chave privada apos login; confira permissao do token";
inline constexpr const char* kAmbiguousPrivateKeys =
    "multiplas chaves no token sem identificador correspondente; busca interrompida para evitar "
    "escolha incorreta";
// What a failed key search's error starts with: "<this>: <search error>".
inline constexpr const char* kKeySearchFailed = "busca de chaves privadas";
// What a failed proof signature's error starts with: "<this>: <signing error>".
inline constexpr const char* kProofSignatureFailed = "assinatura local da chave candidata falhou";
inline constexpr const char* kProofMismatch =
    "assinatura local nao corresponde ao certificado; nenhuma operacao TLS executada";

// Each token signature gets this long, counted from the start of the call, whatever is left of
// the run: a handshake late in the run must not starve the token.
inline constexpr std::chrono::seconds kTokenSignTimeLimit{25};

// Told when each token signature starts and ends, from the thread that makes it: the run's
// watchdog, which ends a run whose token stops answering. Both calls are quick and never fail.
class SignWatch {
 public:
  virtual ~SignWatch() = default;
  // A signature starts; `callLimit` is its own limit (kTokenSignTimeLimit from now).
  virtual void started(const Deadline& callLimit) noexcept = 0;
  // The signature returned, whatever its outcome.
  virtual void finished() noexcept = 0;
};

// The client certificate's private key: a key object on the token, proven to match the
// certificate by findVerifiedSigner. It holds no mutable state; Sign may be called from any
// thread, one call at a time (the token client serialises them anyway).
class TokenSigner : public Signer {
 public:
  // `client` must outlive the signer; `publicKey` is up-referenced, so the caller keeps its own.
  // `watch`, when given, is told of every signature and must outlive the signer.
  TokenSigner(TokenOperations& client, TokenObject key, EVP_PKEY* publicKey,
              SignWatch* watch = nullptr);

  TokenSigner(TokenSigner&&) noexcept = default;
  TokenSigner& operator=(TokenSigner&&) noexcept = default;
  TokenSigner(const TokenSigner&) = delete;
  TokenSigner& operator=(const TokenSigner&) = delete;

  // The certificate's RSA public key, owned by the signer (up-ref it to keep it longer).
  EVP_PKEY* Public() const override { return public_key_.get(); }

  // The token client's record of the key, as the search returned it.
  const TokenObject& key() const { return key_; }

  // Signs an already computed digest on the token. Refuses, as checkSignRequest does, with
  // kSignUnsupportedAlgorithm when `options` is null or names no hash of kHashTable, and with
  // "digest invalido para <hash name>" when the digest's length is not that hash's size; otherwise
  // returns the token client's answer unchanged (the raw signature, or its error without prefix).
  // The PSS salt length goes to the token client as requested, which reads it once. The call has
  // its own limit of kTokenSignTimeLimit, and the watch is told of it.
  Result<std::vector<std::uint8_t>> Sign(std::span<const std::uint8_t> digest,
                                         const SignerOptions* options) const override;

  // True when the token lists CKM_RSA_PKCS_PSS for signing (asked of the token client, which
  // read the mechanism list when it found the token).
  bool signsPss() const override;

 private:
  TokenOperations* client_;
  TokenObject key_;
  EvpPkeyPtr public_key_;
  SignWatch* watch_;
};

// The keys findVerifiedSigner tries for a certificate, in the search's order: those whose CKA_ID
// equals `certificateId` (an empty one matches none), else the only key whatever its CKA_ID.
// Refuses with kNoPrivateKey when `keys` is empty and with kAmbiguousPrivateKeys when several
// keys match none.
Result<std::vector<TokenObject>> proofCandidates(const std::vector<TokenObject>& keys,
                                                 std::span<const std::uint8_t> certificateId);

// Finds the token's private key that belongs to the certificate and proves it before any network
// traffic: the candidates (keys whose CKA_ID equals `certificateId`, or the only key when none
// does) sign the SHA-256 digest of one fresh random challenge in turn, and the first whose
// signature verifies with `certificatePublicKey` (RSA, at least 1024 bits) becomes the signer.
// `runDeadline` bounds the key search only. The errors are the phrases above, "busca de chaves
// privadas: <search error>" and "assinatura local da chave candidata falhou: <signing error>";
// a signing failure ends the proof without trying later candidates. `watch`, when given, is told
// of the proof signatures and of every signature of the signer returned.
Result<TokenSigner> findVerifiedSigner(const Deadline& runDeadline, TokenOperations& client,
                                       EVP_PKEY* certificatePublicKey,
                                       std::span<const std::uint8_t> certificateId,
                                       SignWatch* watch = nullptr);

}  // namespace varlow
