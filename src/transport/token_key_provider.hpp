#pragma once

// The client certificate's private key as OpenSSL sees it: an RSA key of a small in-process
// provider ("tokenkey") whose private operations call Signer::Sign. libssl hashes the handshake
// and our signature code hands the digest, the hash and the PSS request to the signer, so the
// key never leaves wherever the signer keeps it and the signer always receives a digest, never a
// padded block.

#include <optional>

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

// The error of the last `Sign` call made by a signature with a signer key on this thread (or,
// when its signature did not fit OpenSSL's buffer, that refusal), and clears it; none
// when that call succeeded or none was made since the last take. Each signature clears the slot
// before it calls the signer. For the TLS code: when a handshake fails because the signer
// refused, OpenSSL reports only an internal error, and this is the text that the request's error
// must carry unchanged.
std::optional<Error> takeLastSignerError();

}  // namespace varlow
