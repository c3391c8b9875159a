#pragma once

#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <vector>

#include "base/deadline.hpp"
#include "base/error.hpp"
#include "base/openssl_ptr.hpp"
#include "transport/client_credential.hpp"
#include "transport/http_client.hpp"
#include "transport/signer.hpp"

namespace varlow {

// The one HTTP client of a run and everything its connections borrow: the TLS context (made
// once: TLS 1.2, the suites for this processor, the system's trust store, the client
// credential), the signer's key as an OpenSSL key, and the chain to present. Every request
// opens its own connection and closes it with its response, and no connection attempt outlives
// its request, so there are never idle connections to close at the end of the run.
class MutualTlsClient {
 public:
  // `chain` is the assembled chain, leaf first, without the root; its certificates and `signer`
  // are borrowed and must outlive the client. `timeout` is each request's total time limit.
  // Fails only when OpenSSL cannot make what it must (memory, the key provider, the trust
  // store), which the run treats as unexpected.
  static Result<std::unique_ptr<MutualTlsClient>> make(std::vector<X509*> chain,
                                                       const Signer& signer,
                                                       Deadline::Clock::duration timeout);

  MutualTlsClient(const MutualTlsClient&) = delete;
  MutualTlsClient& operator=(const MutualTlsClient&) = delete;

  const HttpClient& http() const { return *http_; }

 private:
  MutualTlsClient() = default;

  // In this order, so that each ends after everything that borrows it.
  EvpPkeyPtr key_;
  ClientCredential credential_;
  SslCtxPtr context_;
  std::optional<HttpClient> http_;
};

}  // namespace varlow
