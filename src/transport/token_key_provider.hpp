#pragma once

// The client certificate's private key as OpenSSL sees it: an RSA key of a small in-process
// provider ("tokenkey") whose private operations call Signer::Sign. libssl hashes the handshake
// and our signature code hands the digest, the hash and the PSS request to the signer, so the
// key never leaves wherever the signer keeps it and the signer always receives a digest, never a
// padded block.

#include "base/c_callback.hpp"
#include "base/error.hpp"
#include "base/openssl_ptr.hpp"
#include "transport/signer.hpp"

namespace varlow {

// Registers the "tokenkey" provider, loads it and OpenSSL's "default" provider into the default
// library context, and makes the default provider the preferred one for every fetch that names
// no provider (so certificate and chain verification never land on the token key). Runs once per
// process; later calls return the first outcome. Safe from any thread.
Result<void> loadTokenKeyProvider();

// An RSA private key, held by the "tokenkey" provider, with the modulus and exponent of
// `signer.Public()`; every signature made with it is one call of `signer.Sign`. Loads the
// provider first. `signer` must outlive the key and every SSL object that holds it. Fails when
// the public key is not RSA or OpenSSL refuses the key.
Result<EvpPkeyPtr> makeSignerKey(const Signer& signer);

// The key a connection presents for `key`: when `key` is a signer key and `slot` is given, a key
// of its own with the same signer whose functions keep the signer's refusal and any fault in
// `slot` (which must outlive the key), so that the connection's error can carry the signer's
// text unchanged; otherwise `key` itself (another reference). Fails only when OpenSSL cannot
// make the key.
Result<EvpPkeyPtr> connectionKey(EVP_PKEY* key, CallbackSlot* slot);

}  // namespace varlow
