#pragma once

// Both ends of a TLS connection for tests that run the server themselves: the client context as
// the bridge makes it, a server context, and a server on a thread of its own for one connection.
//
//   auto client = test::clientContext(ca.get(), &credential);
//   ASSERT_TRUE(client) << client.error().text;
//   SslCtxPtr server = test::serverContext(server_cert.get(), server_key);
//   test::OneConnectionServer peer("127.0.0.41", server.get(), [](SSL* ssl, test::TestSocket) {
//     SSL_accept(ssl);
//   });

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/openssl_ptr.hpp"
#include "support/loopback_listener.hpp"
#include "transport/client_credential.hpp"
#include "transport/tls_config.hpp"

namespace varlow::test {

// The bridge's client context trusting `trusted` alone, presenting `credential` (when given)
// to a server that asks for a certificate.
inline Result<SslCtxPtr> clientContext(X509* trusted,
                                       const ClientCredential* credential = nullptr) {
  auto context = makeClientContext(true);
  if (!context) return context;
  X509_STORE_add_cert(SSL_CTX_get_cert_store(context->get()), trusted);
  if (credential) setClientCredential(context->get(), credential);
  return context;
}

// A server context holding `certificate` and its `key`, changed by `adjust`: other protocol
// versions or suites, a request for the client's certificate.
inline SslCtxPtr serverContext(X509* certificate, EVP_PKEY* key,
                               const std::function<void(SSL_CTX*)>& adjust = {}) {
  SslCtxPtr context(SSL_CTX_new(TLS_server_method()));
  SSL_CTX_use_certificate(context.get(), certificate);
  SSL_CTX_use_PrivateKey(context.get(), key);
  if (adjust) adjust(context.get());
  return context;
}

// Makes `server` ask for the client's certificate with these signature schemes and naming
// these authorities (none: any issuer), and accept whatever certificate comes; with `required`
// a handshake without one fails. False when OpenSSL refuses the schemes.
inline bool askForClientCertificate(SSL_CTX* server, const char* schemes,
                                    const std::vector<X509*>& authorities, bool required) {
  SSL_CTX_set_verify(server, SSL_VERIFY_PEER | (required ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0),
                     [](int, X509_STORE_CTX*) { return 1; });
  if (SSL_CTX_set1_client_sigalgs_list(server, schemes) != 1) return false;
  STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
  for (X509* ca : authorities) {
    sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(ca)));
  }
  SSL_CTX_set_client_CA_list(server, names);
  return true;
}

// A TLS server on `address`:443 for one connection, run on a thread: it accepts, and hands the
// accepted connection to `serve` (which may do the handshake or not), then closes the socket
// without close_notify, as many web servers do.
class OneConnectionServer {
 public:
  using Serve = std::function<void(SSL*, TestSocket fd)>;
  OneConnectionServer(const char* address, SSL_CTX* context, Serve serve) {
    listener_ = listenOn(address, 443, 1);
    thread_ = std::thread([this, context, serve = std::move(serve)] {
      const TestSocket fd = acceptOn(listener_);
      if (fd == kNoSocket) return;
      SslPtr ssl(SSL_new(context));
      SSL_set_fd(ssl.get(), sslFd(fd));
      serve(ssl.get(), fd);
      closeSocket(fd);
    });
  }
  ~OneConnectionServer() {
    wait();
    closeSocket(listener_);
  }
  OneConnectionServer(const OneConnectionServer&) = delete;
  OneConnectionServer& operator=(const OneConnectionServer&) = delete;

  // Returns once the connection is served and closed.
  void wait() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  TestSocket listener_ = kNoSocket;
  std::thread thread_;
};

}  // namespace varlow::test
