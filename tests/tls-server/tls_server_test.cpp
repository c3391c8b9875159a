// The scripted TLS server does what its options say: an in-process OpenSSL client talks to it
// through tests/support/tls_server_process.hpp and looks at both sides.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/openssl_ptr.hpp"
#include "support/test_pki.hpp"
#include "support/tls_server_process.hpp"

namespace varlow {
namespace {

using testing::TlsServerProcess;

// What the client saw of one connection.
struct Exchange {
  // Stays false when the TCP connect fails as well as when the TLS handshake does, so a false
  // value alone does not say which step went wrong.
  bool handshake = false;
  // Keeps whatever arrived before the connection ended, so a truncated answer can be compared too.
  std::string answer;
  int end = SSL_ERROR_NONE;  // SSL_get_error of the read that ended the answer
};

// Connects to `address`:443, shakes hands, sends `request` and reads the answer to its end.
// `app_data` is handed to the client's callbacks through SSL_get_app_data.
Exchange exchange(SSL_CTX* ctx, const char* address, std::string_view request,
                  const char* server_name = nullptr, void* app_data = nullptr) {
  Exchange result;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Bounds each wait for the server: a receive that stays silent for ten seconds fails, which ends
  // the handshake or the read loop instead of hanging the test.
  const timeval limit{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(443);
  inet_pton(AF_INET, address, &where.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
    ::close(fd);
    return result;
  }
  // SSL_set_fd does not hand over the descriptor, so freeing `ssl` leaves it open and the close
  // calls in this function are the ones that release it.
  SslPtr ssl(SSL_new(ctx));
  SSL_set_fd(ssl.get(), fd);
  if (server_name) SSL_set_tlsext_host_name(ssl.get(), server_name);
  // Must come before SSL_connect, because the info and client certificate callbacks run inside the
  // handshake and fetch this pointer there.
  SSL_set_app_data(ssl.get(), app_data);
  // In TLS 1.2 the client finishes last on the server's Finished message, so a server that rejects
  // the client's certificate makes this call fail rather than a later read.
  result.handshake = SSL_connect(ssl.get()) == 1;
  if (result.handshake &&
      SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())) > 0) {
    char buffer[4096];
    for (;;) {
      // A HelloRequest from the server is also handled in here, so renegotiations and the
      // callbacks they trigger run during this read.
      const int n = SSL_read(ssl.get(), buffer, sizeof buffer);
      if (n <= 0) {
        // Has to be asked before the error queue is cleared below, since SSL_get_error consults
        // that queue.
        result.end = SSL_get_error(ssl.get(), n);
        break;
      }
      result.answer.append(buffer, static_cast<std::size_t>(n));
    }
  }
  // The queue belongs to the thread, not the connection; errors left in it could distort
  // SSL_get_error in the next exchange of the same test.
  ERR_clear_error();
  ::close(fd);
  return result;
}

// Counts the lines that begin with `prefix`; a match further into a line does not count. For
// "a\nab\nb" and "a" the lines start at 0, 2 and 5, the first two match, and the result is 2.
std::size_t countLines(const std::string& log, std::string_view prefix) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < log.size();) {
    // A last line without a newline makes find return npos, which is clamped to the size; `at`
    // then moves past the end and the loop stops.
    const std::size_t end = std::min(log.find('\n', at), log.size());
    if (std::string_view(log).substr(at, end - at).starts_with(prefix)) ++count;
    at = end + 1;
  }
  return count;
}

constexpr std::string_view kGet = "GET /ws HTTP/1.1\r\nHost: server.test\r\n\r\n";

// Builds a small PKI and a TLS 1.2 client context anew for each test. Changes a test makes to
// `client_` apply to its later exchanges, since each one creates its SSL object from that context.
class TlsServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const testpki::Name ca_name = {{"CN", "Scripted Server Test CA"}};
    EVP_PKEY* ca_key = testpki::rsaKey(60, 2048);
    ca_ = testpki::parse(testpki::makeCertificate({.subject = ca_name, .key = ca_key, .ca = true}));
    // The key number must match the one in serverFiles, which writes the private key belonging to
    // this certificate.
    leaf_ = testpki::parse(testpki::makeCertificate({.subject = {{"CN", "server.test"}},
                                                     .issuer = ca_name,
                                                     .key = testpki::rsaKey(61, 2048),
                                                     .signingKey = ca_key,
                                                     .ca = false,
                                                     .subjectAltName = "DNS:server.test"}));
    // Issued by the same CA as the leaf, hence the different serial. Its key is requested again
    // with the same arguments in presentCertificate.
    client_cert_ = testpki::parse(testpki::makeCertificate({.subject = {{"CN", "client"}},
                                                            .issuer = ca_name,
                                                            .key = testpki::rsaKey(62, 2048),
                                                            .signingKey = ca_key,
                                                            .ca = false,
                                                            .serial = 2}));
    // Did not issue either of the other certificates; only its subject matters, as a name for
    // --ca-names that differs from the --client-ca subject.
    other_ca_ = testpki::parse(testpki::makeCertificate(
        {.subject = {{"CN", "Somebody Else's CA"}}, .key = testpki::rsaKey(63), .ca = true}));

    // The client: TLS 1.2, as the bridge speaks it; the server is not authenticated here.
    client_.reset(SSL_CTX_new(TLS_client_method()));
    // Both bounds are pinned because the tests depend on renegotiation and on the certificate
    // types in the CertificateRequest, neither of which exists in TLS 1.3.
    SSL_CTX_set_min_proto_version(client_.get(), TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(client_.get(), TLS1_2_VERSION);
    SSL_CTX_set_verify(client_.get(), SSL_VERIFY_NONE, nullptr);
  }

  // The client presents its certificate whenever asked.
  void presentCertificate() {
    // The certificate goes first so that OpenSSL checks the private key against it when the key is
    // loaded.
    ASSERT_EQ(SSL_CTX_use_certificate(client_.get(), client_cert_.get()), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey(client_.get(), testpki::rsaKey(62, 2048)), 1);
  }

  // --cert and --key for `server`, and the CA file for --client-ca.
  std::vector<std::string> serverFiles(TlsServerProcess& server) const {
    // Writes the files through `server`, so that object must exist before its options can be put
    // together. The chain file holds the leaf first and its issuer after it, the order OpenSSL
    // expects.
    return {"--cert", server.writeCertificates("server.pem", {leaf_.get(), ca_.get()}), "--key",
            server.writeKey("server.key", testpki::rsaKey(61, 2048))};
  }

  static std::vector<std::string> join(std::vector<std::string> a,
                                       const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }

  X509Ptr ca_, leaf_, client_cert_, other_ca_;
  SslCtxPtr client_;
};

TEST_F(TlsServerTest, RecordsTheClientHelloAndTheRequestAndAnswers) {
  TlsServerProcess server;
  // The port must be 443, which exchange() connects to; the tests keep apart by using different
  // loopback addresses.
  ASSERT_TRUE(server.start(join({"--listen", "127.0.0.60:443"}, serverFiles(server))))
      << server.output();
  // The body "<soap>x</s>" is 6 + 1 + 4 = 11 bytes, matching Content-Length. The recorded request
  // is later compared with this whole string, body included.
  const std::string request =
      "POST /ws HTTP/1.1\r\nHost: server.test\r\nContent-Length: 11\r\n\r\n<soap>x</s>";
  const Exchange seen = exchange(client_.get(), "127.0.0.60", request, "server.test");
  ASSERT_TRUE(seen.handshake);
  EXPECT_TRUE(seen.answer.starts_with("HTTP/1.1 200 OK\r\n")) << seen.answer;
  EXPECT_EQ(seen.end, SSL_ERROR_ZERO_RETURN);  // ended by close_notify

  ASSERT_TRUE(server.waitForConnection(1)) << server.output();
  EXPECT_EQ(server.request(1), request);
  const std::vector<std::uint8_t> hello = server.clientHello(1);
  // Guards the header bytes indexed below; ASSERT stops the test before a short recording is read
  // out of range.
  ASSERT_GT(hello.size(), 4u);
  EXPECT_EQ(hello[0], 1);  // ClientHello, with its 3-byte length
  // The length is big-endian and leaves out the 4-byte header: bytes 01 00 00 C8 announce 200
  // bytes, so the recording must hold 204.
  EXPECT_EQ((std::size_t{hello[1]} << 16 | hello[2] << 8 | hello[3]), hello.size() - 4);
  const std::string_view sni = "server.test";
  // The server name extension carries the host name as plain bytes, so a byte search finds it
  // without parsing the extensions.
  EXPECT_NE(std::search(hello.begin(), hello.end(), sni.begin(), sni.end()), hello.end());
  for (const char* line :
       {"handshake: ok", "version: TLSv1.2", "client certificate: none", "handshakes: 1", "end"}) {
    EXPECT_TRUE(server.logged(1, line)) << line << " not in\n" << server.log(1);
  }
  // --connections defaults to 1.
  EXPECT_EQ(server.waitForExit(), 0);
}

TEST_F(TlsServerTest, RequiredCertificateMissingFailsTheHandshakeAndTheNextConnectionIsServed) {
  TlsServerProcess server;
  const std::string ca_file = server.writeCertificates("ca.pem", {ca_.get()});
  ASSERT_TRUE(server.start(
      join({"--listen", "127.0.0.61:443", "--connections", "2", "--verify", "require",
            "--client-ca", ca_file, "--client-sigalgs", "RSA+SHA256:rsa_pss_rsae_sha256"},
           serverFiles(server))))
      << server.output();

  // No certificate is loaded in the client yet. TLS 1.2 lets it answer the request with an empty
  // Certificate message, and it is the server's "require" that ends the handshake.
  EXPECT_FALSE(exchange(client_.get(), "127.0.0.61", kGet).handshake);
  ASSERT_TRUE(server.waitForConnection(1)) << server.output();
  EXPECT_TRUE(server.logged(1, "client certificate message: empty")) << server.log(1);
  // Only the prefix is matched, so the reason that follows it may vary.
  EXPECT_EQ(countLines(server.log(1), "handshake: failed: "), 1u) << server.log(1);

  presentCertificate();
  const Exchange seen = exchange(client_.get(), "127.0.0.61", kGet);
  ASSERT_TRUE(seen.handshake);
  EXPECT_TRUE(seen.answer.starts_with("HTTP/1.1 200 OK\r\n")) << seen.answer;
  ASSERT_TRUE(server.waitForConnection(2)) << server.output();
  // The server's order of algorithms decides the client's CertificateVerify.
  for (const char* line :
       {"client certificate: /CN=client", "client chain length: 1", "client verification: ok",
        "client signature: rsa_pkcs1_sha256 (0x0401)"}) {
    EXPECT_TRUE(server.logged(2, line)) << line << " not in\n" << server.log(2);
  }
  // The failed handshake counts as one of the two connections and does not turn the exit status
  // into an error.
  EXPECT_EQ(server.waitForExit(), 0);
}

TEST_F(TlsServerTest, RenegotiatesAsOftenAsAskedAndRecordsARefusal) {
  presentCertificate();
  struct Case {
    const char* address;
    const char* renegotiations;
    bool client_refuses_second;
    bool answered;
    std::vector<std::string> lines;
  };
  // The refusing case stands last because its callback stays installed on the shared `client_`; a
  // case added after it would refuse renegotiations too.
  const Case cases[] = {
      {"127.0.0.62",
       "1",
       false,
       true,
       {"renegotiation 1: ok", "handshakes: 2", "hello request sent"}},
      {"127.0.0.62",
       "2",
       true,
       false,
       {"renegotiation 1: ok", "alert received: warning no renegotiation",
        "renegotiation 2: failed", "handshakes: 2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.renegotiations);
    if (c.client_refuses_second) {
      // After its second handshake the client refuses any further one.
      SSL_CTX_set_info_callback(client_.get(), [](const SSL* ssl, int where, int) {
        // Fires for the initial handshake as well. The count is therefore 1 after connecting and 2
        // after the first renegotiation, when the option is set; the second HelloRequest then gets
        // a no_renegotiation warning.
        if (where & SSL_CB_HANDSHAKE_DONE) {
          auto* count = static_cast<int*>(SSL_get_app_data(ssl));
          if (++*count == 2) SSL_set_options(const_cast<SSL*>(ssl), SSL_OP_NO_RENEGOTIATION);
        }
      });
    }
    TlsServerProcess server;
    ASSERT_TRUE(server.start(join({"--listen", std::string(c.address) + ":443", "--verify",
                                   "require", "--renegotiate", c.renegotiations},
                                  serverFiles(server))))
        << server.output();
    int handshakes = 0;
    const Exchange seen = exchange(client_.get(), c.address, kGet, nullptr, &handshakes);
    ASSERT_TRUE(seen.handshake);
    EXPECT_EQ(seen.answer.starts_with("HTTP/1.1 200 OK\r\n"), c.answered) << seen.answer;
    ASSERT_TRUE(server.waitForConnection(1)) << server.output();
    for (const std::string& line : c.lines) {
      EXPECT_TRUE(server.logged(1, line)) << line << " not in\n" << server.log(1);
    }
    // Each handshake asked for the certificate and got a signature of its own.
    EXPECT_EQ(countLines(server.log(1), "client signature: "), 2u) << server.log(1);
    // Asks for the second ClientHello of connection 1, the one that the first renegotiation
    // produced.
    EXPECT_FALSE(server.clientHello(1, 2).empty());
  }
}

TEST_F(TlsServerTest, CloseAfterCutsTheAnswerWithoutCloseNotify) {
  TlsServerProcess server;
  ASSERT_TRUE(server.start(
      join({"--listen", "127.0.0.63:443", "--close-after", "10"}, serverFiles(server))))
      << server.output();
  const Exchange seen = exchange(client_.get(), "127.0.0.63", kGet);
  ASSERT_TRUE(seen.handshake);
  // Exactly the ten bytes allowed by --close-after: eight for "HTTP/1.1", the space and the first
  // digit of the status.
  EXPECT_EQ(seen.answer, "HTTP/1.1 2");
  // Only a clean close_notify is ruled out, because OpenSSL versions differ in the error they
  // report for a bare end of stream.
  EXPECT_NE(seen.end, SSL_ERROR_ZERO_RETURN);
  ASSERT_TRUE(server.waitForConnection(1));
  EXPECT_TRUE(server.logged(1, "closed without close_notify")) << server.log(1);
}

TEST_F(TlsServerTest, CertificateRequestCarriesTheScriptedContents) {
  // Filled by the client certificate callback during the handshake and compared with the expected
  // contents afterwards. It stays empty if the callback never runs, as the last case expects.
  struct Seen {
    std::vector<std::string> names;
    std::vector<std::uint8_t> types;
    std::vector<unsigned> sigalgs;
  };
  struct Case {
    // Entries ending in ".pem" are replaced by paths in the server's directory. The second entry
    // labels the case in failure messages, so at least two are needed.
    std::vector<std::string> options;
    Seen expected;
    bool handshake = true;
    std::string logged = "certificate request sent";
  };
  const Case cases[] = {
      {{"--ca-names", "other.pem", "--client-sigalgs", "rsa_pss_rsae_sha384:RSA+SHA1",
        "--client-cert-types", "ecdsa_sign"},
       {{"/CN=Somebody Else's CA"}, {64}, {0x0805, 0x0201}}},
      // The names default to the subjects of --client-ca; none lists no name. OpenSSL's own
      // certificate types follow the algorithms.
      {{"--client-ca", "ca.pem", "--client-sigalgs", "RSA+SHA512"},
       {{"/CN=Scripted Server Test CA"}, {1}, {0x0601}}},
      {{"--client-ca", "ca.pem", "--ca-names", "none", "--client-sigalgs", "RSA+SHA512",
        "--client-cert-types", "rsa_sign,7"},
       {{}, {1, 7}, {0x0601}}},
      // Lists OpenSSL will not send empty are emptied on the way out; the server's transcript
      // no longer matches, so the handshake cannot complete. OpenSSL's client gives up at once
      // on an empty algorithm list.
      {{"--client-ca", "ca.pem", "--client-sigalgs", "RSA+SHA256", "--client-cert-types", "none"},
       {{"/CN=Scripted Server Test CA"}, {}, {0x0401}},
       false,
       "certificate request rewritten: no certificate types"},
      {{"--client-ca", "ca.pem", "--client-sigalgs", "none"},
       {},
       false,
       "certificate request rewritten: no signature algorithms"},
  };
  // OpenSSL calls this when the server requests a certificate and none is set, so this test must
  // not call presentCertificate. One registration serves all cases, as each exchange passes its
  // own Seen as app data.
  SSL_CTX_set_client_cert_cb(client_.get(), [](SSL* ssl, X509**, EVP_PKEY**) {
    auto* seen = static_cast<Seen*>(SSL_get_app_data(ssl));
    if (const STACK_OF(X509_NAME)* names = SSL_get_client_CA_list(ssl)) {
      for (int i = 0; i < sk_X509_NAME_num(names); ++i) {
        char text[256];
        X509_NAME_oneline(sk_X509_NAME_value(names, i), text, sizeof text);
        seen->names.push_back(text);
      }
    }
    const unsigned char* types = nullptr;
    const long count = SSL_get0_certificate_types(ssl, &types);
    // `types` points into memory owned by the SSL object, so the bytes are copied while the
    // connection is alive.
    seen->types.assign(types, types + count);
    // Index -1 selects no entry and just returns how many algorithms the peer sent.
    const int total = SSL_get_sigalgs(ssl, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    for (int i = 0; i < total; ++i) {
      unsigned char signature = 0;
      unsigned char hash = 0;
      SSL_get_sigalgs(ssl, i, nullptr, nullptr, nullptr, &signature, &hash);
      // Rebuilds the 16-bit code from its two bytes: hash 0x08 and signature 0x05 give 0x0805, the
      // value expected for rsa_pss_rsae_sha384.
      seen->sigalgs.push_back(hash << 8 | signature);
    }
    // The client goes on with an empty Certificate message, which "--verify optional" accepts, so
    // the handshake can still complete.
    return 0;  // no certificate
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options[1]);
    TlsServerProcess server;
    server.writeCertificates("other.pem", {other_ca_.get()});
    server.writeCertificates("ca.pem", {ca_.get()});
    std::vector<std::string> options = {"--listen", "127.0.0.64:443", "--verify", "optional"};
    for (const std::string& o : c.options) {
      // "ca.pem" becomes a full path under server.dir(), while "none" or "RSA+SHA512" passes
      // through unchanged.
      options.push_back(o.ends_with(".pem") ? (server.dir() / o).string() : o);
    }
    ASSERT_TRUE(server.start(join(options, serverFiles(server)))) << server.output();
    Seen seen;
    const Exchange answer = exchange(client_.get(), "127.0.0.64", kGet, nullptr, &seen);
    EXPECT_EQ(answer.handshake, c.handshake);
    ASSERT_TRUE(server.waitForConnection(1));
    EXPECT_TRUE(server.logged(1, c.logged)) << server.log(1);
    EXPECT_EQ(seen.names, c.expected.names);
    EXPECT_EQ(seen.types, c.expected.types);
    EXPECT_EQ(seen.sigalgs, c.expected.sigalgs);
  }
}

}  // namespace
}  // namespace varlow
