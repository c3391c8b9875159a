#include "base/hash.hpp"

#include <openssl/evp.h>

#include "base/openssl_error.hpp"
#include "base/openssl_ptr.hpp"

namespace varlow {

std::optional<Hash> hashOfDigest(const EVP_MD* md) {
  if (!md) return std::nullopt;
  for (const HashInfo& row : kHashTable) {
    if (EVP_MD_is_a(md, row.opensslName)) return row.hash;
  }
  return std::nullopt;
}

std::optional<Hash> hashByOpenSslName(const char* name) {
  if (!name) return std::nullopt;
  // An unknown name is an answer, not a fault: what the fetch queues must not reach the TLS code.
  OpenSslErrorMark mark;
  // The default provider's digests: a provider of ours never offers one, and the default
  // provider knows every alias of each.
  EvpMdPtr md(EVP_MD_fetch(nullptr, name, "provider=default"));
  return hashOfDigest(md.get());
}

}  // namespace varlow
