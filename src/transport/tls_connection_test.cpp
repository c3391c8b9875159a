#include "transport/tls_connection.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/openssl_ptr.hpp"
#include "support/bytes.hpp"
#include "support/loopback_listener.hpp"
#include "support/software_signer.hpp"
#include "support/test_pki.hpp"
#include "support/tls_endpoints.hpp"
#include "transport/client_credential.hpp"
#include "transport/tls_config.hpp"
#include "transport/token_key_provider.hpp"

namespace varlow {
namespace {

using namespace std::chrono_literals;

using test::bytes;

// The server answers "pong" to whatever arrives, after the handshakes `renegotiations` asks
// for (each a full one, asking for the client certificate again). With `ignore_refusal` it sends
// the last request and answers at once, as a server does that reads no alert before it writes.
test::OneConnectionServer::Serve answer(int renegotiations = 0, bool ignore_refusal = false) {
  return [renegotiations, ignore_refusal](SSL* ssl, test::TestSocket) {
    if (SSL_accept(ssl) != 1) return;
    char buffer[64];
    if (SSL_read(ssl, buffer, sizeof buffer) <= 0) return;
    // Without automatic retries a read comes back once the handshake records are handled,
    // instead of waiting on for application data the client will not send.
    SSL_clear_mode(ssl, SSL_MODE_AUTO_RETRY);
    for (int i = 0; i < renegotiations; ++i) {
      if (SSL_renegotiate(ssl) != 1 || SSL_do_handshake(ssl) != 1) return;
      if (ignore_refusal && i == renegotiations - 1) {
        SSL_write(ssl, "pong", 4);
        // Reading the client's alert before closing keeps the kernel from resetting the
        // connection under the answer.
        for (;;) {
          const int rc = SSL_read(ssl, buffer, sizeof buffer);
          if (rc <= 0 && SSL_get_error(ssl, rc) != SSL_ERROR_WANT_READ) return;
        }
      }
      // The client answers the HelloRequest inside its read; drive the server's side until the
      // new handshake is done (or refused).
      while (SSL_renegotiate_pending(ssl)) {
        const int rc = SSL_read(ssl, buffer, sizeof buffer);
        if (rc <= 0 && SSL_get_error(ssl, rc) != SSL_ERROR_WANT_READ) return;
      }
    }
    SSL_write(ssl, "pong", 4);
  };
}

class TlsConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const testpki::Name ca_name = {{"CN", "Test Server CA"}};
    ca_ = testpki::parse(testpki::makeCertificate(
        {.subject = ca_name, .key = testpki::rsaKey(30, 2048), .ca = true}));
    server_cert_ = testpki::parse(
        testpki::makeCertificate({.subject = {{"CN", "server"}},
                                  .issuer = ca_name,
                                  .key = testpki::rsaKey(31, 2048),
                                  .signingKey = testpki::rsaKey(30, 2048),
                                  .ca = false,
                                  .subjectAltName = "IP:127.0.0.41,IP:127.0.0.42,IP:127.0.0.43,IP:"
                                                    "127.0.0.44,IP:127.0.0.46,IP:127.0.0.65,IP:"
                                                    "127.0.0.66,DNS:server.test"}));
    client_cert_ = testpki::parse(testpki::makeCertificate(
        {.subject = {{"CN", "client"}}, .key = testpki::rsaKey(32, 2048), .ca = false}));
    credential_ = {{client_cert_.get()}, testpki::rsaKey(32, 2048)};

    auto client = test::clientContext(ca_.get(), &credential_);
    ASSERT_TRUE(client) << client.error().text;
    client_ = std::move(*client);

    server_ = test::serverContext(server_cert_.get(), testpki::rsaKey(31, 2048));
    SSL_CTX_set_verify(server_.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                       [](int, X509_STORE_CTX*) { return 1; });
    // Renegotiation must ask for the certificate again and must not resume.
    SSL_CTX_set_options(server_.get(), SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION);
    SSL_CTX_set_session_cache_mode(server_.get(), SSL_SESS_CACHE_OFF);
  }

  Deadline soon() const { return Deadline::after(5s); }

  // Writes "ping" on `connection` and reads once: the text that came back, or what failed.
  Result<std::string> ping(TlsConnection& connection) const {
    const auto sent = connection.writeAll(bytes("ping"), soon());
    EXPECT_TRUE(sent) << sent.error().text;
    if (!sent) return fail(sent.error());
    std::uint8_t buffer[16];
    const auto got = connection.read(buffer, soon());
    if (!got) return fail(got.error());
    return std::string(buffer, buffer + *got);
  }

  X509Ptr ca_, server_cert_, client_cert_;
  ClientCredential credential_;
  SslCtxPtr client_, server_;
};

TEST_F(TlsConnectionTest, ExchangesDataAndEndsAtAClosedConnection) {
  test::OneConnectionServer server("127.0.0.41", server_.get(), answer());
  auto connection = TlsConnection::open(client_.get(), "127.0.0.41", "443", soon());
  ASSERT_TRUE(connection) << connection.error().text;
  EXPECT_EQ(connection->protocolVersion(), 0x0303);
  EXPECT_EQ(connection->peer(), "127.0.0.41:443");
  const auto got = ping(*connection);
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(*got, "pong");
  // The server closes without close_notify: the stream simply ends.
  std::uint8_t buffer[16];
  auto end = connection->read(buffer, soon());
  ASSERT_TRUE(end) << end.error().text;
  EXPECT_EQ(*end, 0u);
  EXPECT_EQ(connection->handshakes(), 1);
}

TEST_F(TlsConnectionTest, OneRenegotiationIsAnsweredASecondFails) {
  {
    test::OneConnectionServer server("127.0.0.42", server_.get(), answer(/*renegotiations=*/1));
    auto connection = TlsConnection::open(client_.get(), "127.0.0.42", "443", soon());
    ASSERT_TRUE(connection) << connection.error().text;
    const auto got = ping(*connection);
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(*got, "pong");
    EXPECT_EQ(connection->handshakes(), 2);
  }
  {
    // A server that answers as if the refusal had not happened is not heard.
    test::OneConnectionServer server("127.0.0.42", server_.get(),
                                     answer(/*renegotiations=*/2, /*ignore_refusal=*/true));
    auto connection = TlsConnection::open(client_.get(), "127.0.0.42", "443", soon());
    ASSERT_TRUE(connection) << connection.error().text;
    const auto got = ping(*connection);
    ASSERT_FALSE(got) << "the answer after the refusal must not be read";
    EXPECT_EQ(got.error().text,
              "tls: read from 127.0.0.42:443: the server asked to renegotiate a second time");
    EXPECT_EQ(got.error().code, ErrorCode::kRenegotiationRefused);
    const auto written = connection->writeAll(bytes("ping"), soon());
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().text,
              "tls: write to 127.0.0.42:443: the server asked to renegotiate a second time");
    EXPECT_EQ(written.error().code, ErrorCode::kRenegotiationRefused);
  }
  test::OneConnectionServer server("127.0.0.42", server_.get(), answer(/*renegotiations=*/2));
  auto connection = TlsConnection::open(client_.get(), "127.0.0.42", "443", soon());
  ASSERT_TRUE(connection) << connection.error().text;
  const auto got = ping(*connection);
  ASSERT_FALSE(got) << "the request must not get an answer";
  // The client refused the second request with a no_renegotiation warning; an OpenSSL server
  // then ends the connection with handshake_failure, which only follows from our refusal.
  EXPECT_EQ(got.error().text,
            "tls: read from 127.0.0.42:443: the server asked to renegotiate a second time");
  EXPECT_EQ(got.error().code, ErrorCode::kRenegotiationRefused);
  EXPECT_EQ(connection->handshakes(), 2);
}

// The server takes part in the handshake and nothing more.
void handshakeOnly(SSL* ssl, test::TestSocket) { SSL_accept(ssl); }

// The server reads the ClientHello's record and answers it with a close_notify alert in
// plaintext, as a server does that turns the client away without saying why.
void closeNotifyAfterClientHello(SSL*, test::TestSocket fd) {
  const auto read_exactly = [fd](std::uint8_t* data, std::size_t size) {
    for (std::size_t got = 0; got < size;) {
      const long n = test::readSome(fd, data + got, size - got);
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    return true;
  };
  std::uint8_t header[5];
  if (!read_exactly(header, sizeof header)) return;
  std::vector<std::uint8_t> hello(static_cast<std::size_t>(header[3] << 8 | header[4]));
  if (!read_exactly(hello.data(), hello.size())) return;
  static constexpr std::uint8_t kCloseNotify[] = {0x15, 0x03, 0x03, 0x00, 0x02, 0x01, 0x00};
  test::writeAll(fd, kCloseNotify, sizeof kCloseNotify);
}

TEST_F(TlsConnectionTest, ServerVerificationProtocolAndDeadlineFailures) {
  SslCtxPtr untrusting(SSL_CTX_new(TLS_client_method()));
  {
    auto bare = makeClientContext(true);
    ASSERT_TRUE(bare);
    untrusting = std::move(*bare);
  }
  const std::time_t now = std::time(nullptr);
  X509Ptr expired =
      testpki::parse(testpki::makeCertificate({.subject = {{"CN", "server"}},
                                               .issuer = {{{"CN", "Test Server CA"}}},
                                               .key = testpki::rsaKey(31, 2048),
                                               .signingKey = testpki::rsaKey(30, 2048),
                                               .notBefore = now - 2 * 86400,
                                               .notAfter = now - 86400,
                                               .ca = false,
                                               .subjectAltName = "IP:127.0.0.47"}));
  EVP_PKEY* server_key = testpki::rsaKey(31, 2048);
  SslCtxPtr expired_server = test::serverContext(expired.get(), server_key);
  SslCtxPtr tls13_only = test::serverContext(server_cert_.get(), server_key, [](SSL_CTX* c) {
    SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION);
  });
  SslCtxPtr tls11_only = test::serverContext(server_cert_.get(), server_key, [](SSL_CTX* c) {
    // OpenSSL 3 allows TLS 1.1 at security level 0 only.
    SSL_CTX_set_security_level(c, 0);
    SSL_CTX_set_min_proto_version(c, TLS1_VERSION);
    SSL_CTX_set_max_proto_version(c, TLS1_1_VERSION);
  });
  SslCtxPtr rsa_kex_only = test::serverContext(server_cert_.get(), server_key, [](SSL_CTX* c) {
    SSL_CTX_set_max_proto_version(c, TLS1_2_VERSION);
    SSL_CTX_set_cipher_list(c, "AES128-SHA:AES256-GCM-SHA384");
  });
  struct Case {
    const char* name;
    SSL_CTX* client;
    SSL_CTX* server;        // null: nothing listens
    const char* connectTo;  // the address the server listens on
    const char* host;       // as the URL names it
    test::OneConnectionServer::Serve serve;
    std::chrono::milliseconds limit;
    std::string error;
    ErrorCode code;
  };
  const Case cases[] = {
      {"untrusted", untrusting.get(), server_.get(), "127.0.0.43", "127.0.0.43", answer(), 5000ms,
       "tls: handshake with 127.0.0.43:443: certificate verify failed: unable to get local "
       "issuer certificate",
       ErrorCode::kServerUntrusted},
      {"another host", client_.get(), server_.get(), "127.0.0.45", "127.0.0.45", answer(), 5000ms,
       "tls: handshake with 127.0.0.45:443: certificate verify failed: IP address mismatch",
       ErrorCode::kServerNameMismatch},
      {"expired", client_.get(), expired_server.get(), "127.0.0.47", "127.0.0.47", handshakeOnly,
       5000ms,
       "tls: handshake with 127.0.0.47:443: certificate verify failed: certificate has expired",
       ErrorCode::kServerUntrusted},
      {"TLS 1.3 only", client_.get(), tls13_only.get(), "127.0.0.48", "127.0.0.48", handshakeOnly,
       5000ms,
       "tls: handshake with 127.0.0.48:443: the server refused the handshake after our "
       "ClientHello (no common version, cipher suite or group): error:0A00042E:SSL "
       "routines::tlsv1 alert protocol version",
       ErrorCode::kTlsRefused},
      {"TLS 1.1 only", client_.get(), tls11_only.get(), "127.0.0.48", "127.0.0.48", handshakeOnly,
       5000ms,
       "tls: handshake with 127.0.0.48:443: the server answered our ClientHello with a version "
       "or cipher suite we do not offer: error:0A000102:SSL routines::unsupported protocol",
       ErrorCode::kTlsRefused},
      {"RSA key exchange only", client_.get(), rsa_kex_only.get(), "127.0.0.48", "127.0.0.48",
       handshakeOnly, 5000ms,
       "tls: handshake with 127.0.0.48:443: the server refused the handshake after our "
       "ClientHello (no common version, cipher suite or group): error:0A000410:SSL "
       "routines::sslv3 alert handshake failure",
       ErrorCode::kTlsRefused},
      {"close_notify for a ClientHello", client_.get(), server_.get(), "127.0.0.48", "127.0.0.48",
       closeNotifyAfterClientHello, 5000ms,
       "tls: handshake with 127.0.0.48:443: the server refused the handshake after our "
       "ClientHello (no common version, cipher suite or group): the server closed the "
       "connection during the TLS handshake",
       ErrorCode::kTlsRefused},
      {"connection refused", client_.get(), nullptr, "127.0.0.49", "127.0.0.49", nullptr, 5000ms,
       "dial tcp 127.0.0.49:443: connect: Connection refused", ErrorCode::kConnectFailed},
      {"silent after accept", client_.get(), server_.get(), "127.0.0.44", "127.0.0.44",
       [](SSL*, test::TestSocket) { std::this_thread::sleep_for(700ms); }, 300ms,
       "context deadline exceeded", ErrorCode::kDeadlineExceeded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<test::OneConnectionServer> server;
    if (c.server) server.emplace(c.connectTo, c.server, c.serve);
    auto connection = TlsConnection::open(c.client, c.host, "443", Deadline::after(c.limit));
    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error().text, c.error);
    EXPECT_EQ(codeName(connection.error().code), codeName(c.code));
  }
}

// The client key of a run: held by the provider, every signature one call of the signer, whose
// refusal reaches the caller's error unchanged.
TEST_F(TlsConnectionTest, TheClientKeySignsThroughTheSignerOncePerHandshake) {
  testing::SoftwareSigner signer(testpki::rsaKey(32, 2048));
  auto key = makeSignerKey(signer);
  ASSERT_TRUE(key) << key.error().text;
  const ClientCredential credential{{client_cert_.get()}, key->get()};
  setClientCredential(client_.get(), &credential);
  {
    test::OneConnectionServer server("127.0.0.46", server_.get(), answer(/*renegotiations=*/1));
    auto connection = TlsConnection::open(client_.get(), "127.0.0.46", "443", soon());
    ASSERT_TRUE(connection) << connection.error().text;
    EXPECT_EQ(signer.calls().size(), 1u);
    const auto got = ping(*connection);
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(*got, "pong");
  }
  // One signature for the handshake and one for the renegotiation, each with the server's
  // first scheme: RSA-PSS with SHA-256 and a salt as long as the digest.
  const auto calls = signer.calls();
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& call : calls) {
    ASSERT_TRUE(call.options);
    EXPECT_EQ(call.options->hash, Hash::kSha256);
    ASSERT_TRUE(call.options->pss);
    EXPECT_EQ(call.options->pss->saltLength, -1);
    EXPECT_EQ(call.digest.size(), 32u);
  }

  signer.failWith = Error{"pkcs11: CKR_DEVICE_ERROR", 0x30};
  test::OneConnectionServer server("127.0.0.46", server_.get(), answer());
  auto connection = TlsConnection::open(client_.get(), "127.0.0.46", "443", soon());
  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.error().text,
            "tls: handshake with 127.0.0.46:443: signing with the client key failed: pkcs11: "
            "CKR_DEVICE_ERROR");
  EXPECT_EQ(connection.error().rv, 0x30u);
  // The signer's own code would stand; one without says the signature failed.
  EXPECT_EQ(connection.error().code, ErrorCode::kTokenSignatureFailed);
}

// Asks for the client certificate naming `authority` as the one acceptable issuer, or asks for
// none when it is null; the handshake goes on whatever the client sends.
void askNaming(SSL* ssl, X509* authority) {
  if (!authority) {
    SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
    return;
  }
  SSL_set_verify(ssl, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
  STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
  sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(authority)));
  SSL_set_client_CA_list(ssl, names);
}

// The connection tells what became of our certificate as the wire showed it, the last request
// for it deciding after a renegotiation.
TEST_F(TlsConnectionTest, TellsWhetherOurCertificateWentOut) {
  struct Case {
    const char* name;
    bool firstAsks, firstOurs;  // the first handshake asks; naming our issuer, or another
    bool renegotiates, againOurs;
    ClientCertificateState state;
  };
  static constexpr Case kCases[] = {
      {"never asked", false, false, false, false, ClientCertificateState::kNotRequested},
      {"asked naming our issuer", true, true, false, false, ClientCertificateState::kSent},
      {"asked naming another issuer", true, false, false, false, ClientCertificateState::kWithheld},
      {"another issuer, then ours on renegotiation", true, false, true, true,
       ClientCertificateState::kSent},
      {"our issuer, then another on renegotiation", true, true, true, false,
       ClientCertificateState::kWithheld},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    X509* ours = client_cert_.get();  // self-issued: its issuer is its subject
    X509* other = ca_.get();
    test::OneConnectionServer server("127.0.0.65", server_.get(), [&](SSL* ssl, test::TestSocket) {
      askNaming(ssl, c.firstAsks ? (c.firstOurs ? ours : other) : nullptr);
      if (SSL_accept(ssl) != 1) return;
      char buffer[64];
      if (SSL_read(ssl, buffer, sizeof buffer) <= 0) return;
      if (c.renegotiates) {
        askNaming(ssl, c.againOurs ? ours : other);
        SSL_clear_mode(ssl, SSL_MODE_AUTO_RETRY);
        if (SSL_renegotiate(ssl) != 1 || SSL_do_handshake(ssl) != 1) return;
        while (SSL_renegotiate_pending(ssl)) {
          const int rc = SSL_read(ssl, buffer, sizeof buffer);
          if (rc <= 0 && SSL_get_error(ssl, rc) != SSL_ERROR_WANT_READ) return;
        }
      }
      SSL_write(ssl, "pong", 4);
    });
    auto connection = TlsConnection::open(client_.get(), "127.0.0.65", "443", soon());
    ASSERT_TRUE(connection) << connection.error().text;
    const auto got = ping(*connection);
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(*got, "pong");
    EXPECT_EQ(connection->handshakes(), c.renegotiates ? 2 : 1);
    EXPECT_EQ(connection->clientCertificate(), c.state);
  }
}

// Closing an intact session sends our close_notify without waiting for the server's; a session
// a failed call left behind is closed without one.
TEST_F(TlsConnectionTest, ClosingSaysGoodbyeOnAnIntactSessionOnly) {
  for (const bool intact : {true, false}) {
    SCOPED_TRACE(intact ? "intact" : "a read ran out of time");
    int end = 0;  // what the server's last read gave: SSL_get_error's code
    test::OneConnectionServer server("127.0.0.66", server_.get(), [&](SSL* ssl, test::TestSocket) {
      SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
      if (SSL_accept(ssl) != 1) return;
      char buffer[64];
      if (SSL_read(ssl, buffer, sizeof buffer) <= 0) return;
      if (intact) SSL_write(ssl, "pong", 4);
      // The server never sends its own close_notify: the client must not wait for one.
      ERR_clear_error();
      end = SSL_get_error(ssl, SSL_read(ssl, buffer, sizeof buffer));
    });
    {
      auto connection = TlsConnection::open(client_.get(), "127.0.0.66", "443", soon());
      ASSERT_TRUE(connection) << connection.error().text;
      ASSERT_TRUE(connection->writeAll(bytes("ping"), soon()));
      std::uint8_t buffer[16];
      const auto got = connection->read(buffer, intact ? soon() : Deadline::after(50ms));
      EXPECT_EQ(got.has_value(), intact);
      const auto started = std::chrono::steady_clock::now();
      connection = fail("closed");
      EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    }
    server.wait();
    EXPECT_EQ(end, intact ? SSL_ERROR_ZERO_RETURN : SSL_ERROR_SSL);
  }
}

}  // namespace
}  // namespace varlow
