/*
 * Builds the client in order of dependence: the signer's key, the credential that points to it,
 * the TLS context and the HTTP client on top. The first failure returns its error and destroys
 * what was made so far.
 */
#include "transport/mutual_tls_client.hpp"

#include <utility>

#include "platform/cpu.hpp"
#include "platform/trust_store.hpp"
#include "transport/tls_config.hpp"
#include "transport/token_key_provider.hpp"

namespace varlow {

Result<std::unique_ptr<MutualTlsClient>> MutualTlsClient::make(std::vector<X509*> chain,
                                                               const Signer& signer,
                                                               Deadline::Clock::duration timeout) {
  std::unique_ptr<MutualTlsClient> client(new MutualTlsClient());
  auto key = makeSignerKey(signer);
  if (!key) return fail(std::move(key.error()));
  client->key_ = std::move(*key);
  client->credential_ = {std::move(chain), client->key_.get(), signer.signsPss()};

  auto context = makeClientContext(platform::hasAesInstructions());
  if (!context) return fail(std::move(context.error()));
  client->context_ = std::move(*context);
  if (auto trusted = platform::loadSystemTrust(client->context_.get()); !trusted) {
    return fail(std::move(trusted.error()));
  }
  // This address stays good when the unique_ptr moves to the caller, because the object itself
  // does not move.
  setClientCredential(client->context_.get(), &client->credential_);
  client->http_.emplace(client->context_.get(), timeout);
  return client;
}

}  // namespace varlow
