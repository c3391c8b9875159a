#pragma once

// A TLS client and server joined in memory by a BIO pair, for handshake tests that need no
// socket:
//
//   varlow::test::MemoryTls tls(client_ctx, server_ctx);
//   ASSERT_TRUE(tls.handshake()) << tls.failure();
//   X509* seen = SSL_get0_peer_certificate(tls.server());

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <stdexcept>
#include <string>

#include "base/openssl_error.hpp"

namespace varlow::test {

class MemoryTls {
 public:
  MemoryTls(SSL_CTX* client, SSL_CTX* server) : client_(SSL_new(client)), server_(SSL_new(server)) {
    BIO* client_end = nullptr;
    BIO* server_end = nullptr;
    if (!client_ || !server_ || BIO_new_bio_pair(&client_end, 0, &server_end, 0) != 1) {
      throw std::runtime_error("memory TLS: " + drainOpenSslErrors());
    }
    SSL_set_bio(client_, client_end, client_end);
    SSL_set_bio(server_, server_end, server_end);
    SSL_set_connect_state(client_);
    SSL_set_accept_state(server_);
  }
  ~MemoryTls() {
    SSL_free(client_);
    SSL_free(server_);
  }
  MemoryTls(const MemoryTls&) = delete;
  MemoryTls& operator=(const MemoryTls&) = delete;

  SSL* client() const { return client_; }
  SSL* server() const { return server_; }

  // Drives both sides until both have finished the handshake (true) or one of them failed
  // (false, with the failure kept for failure()).
  bool handshake() {
    ERR_clear_error();
    for (int round = 0; round < 100; ++round) {
      const int c = SSL_do_handshake(client_);
      if (c != 1 && !waiting(client_, c)) return failed("client", client_, c);
      const int s = SSL_do_handshake(server_);
      if (s != 1 && !waiting(server_, s)) return failed("server", server_, s);
      if (c == 1 && s == 1) return true;
    }
    failure_ = "the handshake did not finish";
    return false;
  }

  const std::string& failure() const { return failure_; }

 private:
  static bool waiting(SSL* ssl, int rc) {
    const int error = SSL_get_error(ssl, rc);
    return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
  }
  bool failed(const char* side, SSL* ssl, int rc) {
    failure_ = std::string(side) + " failed (SSL_get_error " +
               std::to_string(SSL_get_error(ssl, rc)) + "): " + drainOpenSslErrors();
    return false;
  }

  SSL* client_;
  SSL* server_;
  std::string failure_;
};

}  // namespace varlow::test
