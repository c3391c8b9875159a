// The client key on a real token in real handshakes: SoftHSM2 behind the test module holds the
// key, findVerifiedSigner proves it, and every CertificateVerify is one C_Sign that the module's
// call log shows, against servers that are not ours (openssl s_server, gnutls-serv).

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/openssl_ptr.hpp"
#include "credential/token_signer.hpp"
#include "pkcs11-shim/softhsm_fixture.hpp"
#include "support/bytes.hpp"
#include "support/memory_tls.hpp"
#include "support/server_process.hpp"
#include "support/test_pki.hpp"
#include "support/tls_endpoints.hpp"
#include "support/tls_server_process.hpp"
#include "support/token_on_shim.hpp"
#include "transport/client_credential.hpp"
#include "transport/tls_config.hpp"
#include "transport/tls_connection.hpp"
#include "transport/token_key_provider.hpp"

namespace varlow {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Bytes;

using test::bytes;

// A token holding a client key certified by an intermediate under a root, the key proven and
// wrapped for OpenSSL, and a client context that trusts the servers' CA and presents leaf and
// intermediate. The servers' files are in a temporary folder.
class TokenTls : public ::testing::Test {
 protected:
  void SetUp() override {
    const testpki::Name root_name = {{"CN", "Client Root"}};
    const testpki::Name intermediate_name = {{"CN", "Client Intermediate"}};
    EVP_PKEY* root_key = testpki::rsaKey(60, 2048);
    EVP_PKEY* intermediate_key = testpki::rsaKey(61, 2048);
    client_root_ = testpki::parse(testpki::makeCertificate(
        {.subject = root_name, .key = root_key, .ca = true, .keyUsage = KU_KEY_CERT_SIGN}));
    intermediate_ = testpki::parse(testpki::makeCertificate({.subject = intermediate_name,
                                                             .issuer = root_name,
                                                             .key = intermediate_key,
                                                             .signingKey = root_key,
                                                             .ca = true,
                                                             .keyUsage = KU_KEY_CERT_SIGN}));
    const Bytes leaf_der = testpki::makeCertificate({.subject = {{"CN", "token client"}},
                                                     .issuer = intermediate_name,
                                                     .key = testpki::rsaKey(62, 2048),
                                                     .signingKey = intermediate_key,
                                                     .ca = false,
                                                     .serial = 7});
    leaf_ = testpki::parse(leaf_der);

    const testpki::Name server_ca_name = {{"CN", "Server CA"}};
    EVP_PKEY* server_ca_key = testpki::rsaKey(63, 2048);
    server_ca_ = testpki::parse(
        testpki::makeCertificate({.subject = server_ca_name, .key = server_ca_key, .ca = true}));
    server_ = testpki::parse(testpki::makeCertificate(
        {.subject = {{"CN", "server"}},
         .issuer = server_ca_name,
         .key = testpki::rsaKey(64, 2048),
         .signingKey = server_ca_key,
         .ca = false,
         .subjectAltName = "IP:127.0.0.52,IP:127.0.0.53,IP:127.0.0.55,IP:127.0.0.56"}));

    char pattern[] = "/tmp/varlow-token-tls-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    testpki::writePem(dir_ / "client-root.pem", {client_root_.get()});
    testpki::writePem(dir_ / "server.pem", {server_.get()});
    testpki::writePem(dir_ / "server.key", testpki::rsaKey(64, 2048));

    token_.importPrivateKey(testpki::rsaKey(62, 2048), kId, "client key");
    token_.importCertificate(leaf_der, kId, "client certificate");
    shim_ = token_.writeShimConfig(directives());
    opened_ = test::openThroughShim(token_);
    ASSERT_TRUE(opened_.client);
    EvpPkeyPtr public_key = testpki::publicHalf(testpki::rsaKey(62, 2048));
    auto signer = findVerifiedSigner(Deadline::after(30s), *opened_.client, public_key.get(), kId);
    ASSERT_TRUE(signer) << signer.error().text;
    signer_.emplace(std::move(*signer));
    auto key = makeSignerKey(*signer_);
    ASSERT_TRUE(key) << key.error().text;
    key_ = std::move(*key);
    credential_ = {{leaf_.get(), intermediate_.get()}, key_.get()};

    auto context = test::clientContext(server_ca_.get(), &credential_);
    ASSERT_TRUE(context) << context.error().text;
    context_ = std::move(*context);
  }

  void TearDown() override {
    context_.reset();
    key_.reset();
    signer_.reset();
    if (opened_.client) {
      EXPECT_TRUE(opened_.client->close());
    }
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Shim directives for the test, after hiding SoftHSM2's spare slot.
  virtual std::string directives() const { return ""; }

  std::string file(std::string_view name) const { return (dir_ / name).string(); }

  // openssl s_server on `address`:443 with the server's certificate, requiring a client
  // certificate from the client root and answering with its status page.
  std::vector<std::string> verifyingServer(const std::string& address) const {
    return {"openssl",
            "s_server",
            "-accept",
            address + ":443",
            "-cert",
            file("server.pem"),
            "-key",
            file("server.key"),
            "-CAfile",
            file("client-root.pem"),
            "-Verify",
            "2",
            "-verify_return_error",
            "-www"};
  }

  // The calls the module saw from line `from` of its log on, by name, in order.
  std::vector<std::string> callsSince(std::size_t from) const {
    std::vector<std::string> names;
    const std::vector<std::string> lines = shim_.lines();
    for (std::size_t i = from; i < lines.size(); ++i) {
      names.push_back(lines[i].substr(0, lines[i].find(' ')));
    }
    return names;
  }

  const Bytes kId = {0x4b};
  test::SoftHsmToken token_;
  test::ShimFiles shim_;
  test::OpenClient opened_;
  std::optional<TokenSigner> signer_;
  EvpPkeyPtr key_;
  ClientCredential credential_;
  SslCtxPtr context_;
  X509Ptr client_root_, intermediate_, leaf_, server_ca_, server_;
  fs::path dir_;
};

// What one client signature costs the token: the key found again in the signing session by its
// label and CKA_ID (a handle need not outlive its session), then one C_SignInit and one C_Sign.
const std::vector<std::string> kOneSignature = {"C_FindObjectsInit", "C_FindObjects",
                                                "C_FindObjectsFinal", "C_SignInit", "C_Sign"};

// Each handshake costs the token exactly one signature and nothing else (no second login), and
// the real servers accept the chain and the signature.
TEST_F(TokenTls, RealServersAcceptTheTokensSignature) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    const char* port;
  };
  const Case cases[] = {
      {"openssl s_server -Verify", verifyingServer("127.0.0.52"), "443"},
      // gnutls-serv listens on every address, so it takes a port no other test uses.
      {"gnutls-serv --require-client-cert",
       {"gnutls-serv", "--http", "--require-client-cert", "--x509cafile", file("client-root.pem"),
        "--x509certfile", file("server.pem"), "--x509keyfile", file("server.key"), "--port",
        "18444"},
       "18444"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ServerProcess server(c.argv, "127.0.0.52", c.port);
    ASSERT_TRUE(server.ready());
    const std::size_t from = shim_.lines().size();
    auto connection =
        TlsConnection::open(context_.get(), "127.0.0.52", c.port, Deadline::after(10s));
    ASSERT_TRUE(connection) << connection.error().text;
    EXPECT_EQ(callsSince(from), kOneSignature) << shim_.text();
    ASSERT_TRUE(connection->writeAll(bytes("GET / HTTP/1.0\r\n\r\n"), Deadline::after(10s)));
    const auto answer = test::readToEnd(*connection);
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(answer->rfind("HTTP/1.0 200", 0), 0u) << answer->substr(0, 200);
  }
  EXPECT_EQ(shim_.count("C_Login"), 1u);
}

// The client-certificate decision with the key on the token, over an in-memory connection to a
// server that asks with these schemes and authorities and requires the certificate or not: the
// chain goes out with exactly one token signature made as the server's first fitting scheme
// says, or nothing goes out and the token is not asked.
TEST_F(TokenTls, TheServersRequestDecidesWhetherAndHowTheTokenSigns) {
  X509Ptr stranger = testpki::parse(testpki::makeCertificate(
      {.subject = {{"CN", "Other CA"}}, .key = testpki::rsaKey(65, 2048), .ca = true}));
  const std::vector<std::string> kPssSha256 = {
      "C_SignInit mechanism=CKM_RSA_PKCS_PSS hashAlg=CKM_SHA256 mgf=CKG_MGF1_SHA256 sLen=32",
      "C_Sign data_len=32"};
  struct Case {
    const char* name;
    const char* schemes;
    std::vector<X509*> authorities;  // none: any
    bool required;
    bool completes;
    std::vector<std::string> tokenCalls;  // the signing calls, without their answers
  };
  const Case cases[] = {
      {"PSS first", "rsa_pss_rsae_sha256:rsa_pkcs1_sha256", {}, true, true, kPssSha256},
      {"PKCS#1 first",
       "rsa_pkcs1_sha512:rsa_pss_rsae_sha256",
       {},
       true,
       true,
       // A PKCS#1 v1.5 signature gets the DigestInfo: 19 bytes of prefix and the 64-byte digest.
       {"C_SignInit mechanism=CKM_RSA_PKCS", "C_Sign data_len=83"}},
      {"the intermediate named",
       "rsa_pss_rsae_sha256",
       {intermediate_.get()},
       true,
       true,
       kPssSha256},
      {"the root named",
       "rsa_pss_rsae_sha256",
       {stranger.get(), client_root_.get()},
       true,
       true,
       kPssSha256},
      {"only SHA-1, certificate optional", "rsa_pkcs1_sha1", {}, false, true, {}},
      {"only SHA-1, certificate required", "rsa_pkcs1_sha1", {}, true, false, {}},
      {"no issuer named, certificate optional",
       "rsa_pss_rsae_sha256",
       {stranger.get()},
       false,
       true,
       {}},
      {"no issuer named, certificate required",
       "rsa_pss_rsae_sha256",
       {stranger.get()},
       true,
       false,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Level 0 lets the server offer SHA-1 schemes.
    const SslCtxPtr server =
        test::serverContext(server_.get(), testpki::rsaKey(64, 2048),
                            [](SSL_CTX* context) { SSL_CTX_set_security_level(context, 0); });
    ASSERT_TRUE(test::askForClientCertificate(server.get(), c.schemes, c.authorities, c.required));

    const std::size_t from = shim_.lines().size();
    test::MemoryTls tls(context_.get(), server.get());
    // The IP literal the server's certificate names.
    SSL_set1_host(tls.client(), "127.0.0.52");
    EXPECT_EQ(tls.handshake(), c.completes) << tls.failure();
    std::vector<std::string> signing;
    const std::vector<std::string> lines = shim_.lines();
    for (std::size_t i = from; i < lines.size(); ++i) {
      if (lines[i].starts_with("C_SignInit ") || lines[i].starts_with("C_Sign ")) {
        signing.push_back(lines[i].substr(0, lines[i].rfind(" rv=")));
      }
    }
    EXPECT_EQ(signing, c.tokenCalls) << shim_.text();
    X509* seen = SSL_get0_peer_certificate(tls.server());
    if (c.tokenCalls.empty()) {
      EXPECT_EQ(seen, nullptr);
    } else {
      ASSERT_NE(seen, nullptr);
      EXPECT_EQ(X509_cmp(seen, leaf_.get()), 0);
    }
  }
}

// What the server may do after the first handshake, or to the CertificateRequest itself, with
// the key on the token: one renegotiation is a second full handshake with a second signature and
// the answer arrives; a second renegotiation is refused and the request fails; a request that
// lists no signature algorithm at all gets no signature.
TEST_F(TokenTls, RenegotiationsAndAnEmptyAlgorithmListOnTheToken) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    bool answered;
    std::size_t signatures;
    const char* logged;  // a line of the server's log
  };
  const Case cases[] = {
      {"one renegotiation", {"--renegotiate", "1"}, true, 2, "renegotiation 1: ok"},
      {"two renegotiations",
       {"--renegotiate", "2"},
       false,
       2,
       "alert received: warning no renegotiation"},
      // RFC 5246 gives the list at least one entry; OpenSSL ends such a handshake at once.
      {"no signature algorithms",
       {"--client-sigalgs", "none"},
       false,
       0,
       "certificate request rewritten: no signature algorithms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TlsServerProcess server;
    std::vector<std::string> argv = {
        "--listen",      "127.0.0.55:443",
        "--cert",        server.writeCertificates("server.pem", {server_.get()}),
        "--key",         server.writeKey("server.key", testpki::rsaKey(64, 2048)),
        "--verify",      "require",
        "--client-ca",   server.writeCertificates("root.pem", {client_root_.get()}),
        "--max-version", "1.2"};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    ASSERT_TRUE(server.start(argv)) << server.output();
    const std::size_t signs_before = shim_.count("C_Sign");

    std::string answer;
    auto connection =
        TlsConnection::open(context_.get(), "127.0.0.55", "443", Deadline::after(10s));
    Result<void> exchange = connection ? Result<void>{} : fail(connection.error());
    if (connection) {
      exchange =
          connection->writeAll(bytes("GET / HTTP/1.1\r\nHost: x\r\n\r\n"), Deadline::after(10s));
    }
    while (exchange) {
      std::uint8_t buffer[4096];
      auto got = connection->read(buffer, Deadline::after(10s));
      if (!got) exchange = fail(got.error());
      if (!got || *got == 0) break;
      answer.append(buffer, buffer + *got);
    }
    EXPECT_EQ(exchange.has_value() && answer.starts_with("HTTP/1.1 200"), c.answered)
        << (exchange ? answer.substr(0, 100) : exchange.error().text);
    EXPECT_EQ(shim_.count("C_Sign") - signs_before, c.signatures) << shim_.text();
    ASSERT_TRUE(server.waitForConnection(1)) << server.output();
    EXPECT_TRUE(server.logged(1, c.logged)) << server.log(1);
  }
}

// The handshake's signature (the token's second, after the key proof) takes longer than the
// request may: the signature is not interrupted, and the request fails on its deadline once it
// is back, with the token asked exactly once.
class SlowTokenTls : public TokenTls {
  std::string directives() const override { return "delay C_Sign 2 1500ms\n"; }
};

TEST_F(SlowTokenTls, ATokenSlowerThanTheRequestFailsItOnTheDeadline) {
  testing::ServerProcess server(verifyingServer("127.0.0.53"), "127.0.0.53", "443");
  ASSERT_TRUE(server.ready());
  const std::size_t from = shim_.lines().size();
  auto connection =
      TlsConnection::open(context_.get(), "127.0.0.53", "443", Deadline::after(500ms));
  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.error().text, kDeadlineExceeded);
  EXPECT_EQ(callsSince(from), kOneSignature) << shim_.text();
}

// The token refuses the handshake's signature (its second, after the key proof): the handshake
// ends and the request's error carries the token client's own text unchanged.
class RefusingTokenTls : public TokenTls {
  std::string directives() const override { return "fail C_Sign 2+ CKR_FUNCTION_FAILED\n"; }
};

TEST_F(RefusingTokenTls, ARefusedSignatureEndsTheHandshakeWithTheTokensText) {
  testing::ServerProcess server(verifyingServer("127.0.0.56"), "127.0.0.56", "443");
  ASSERT_TRUE(server.ready());
  auto connection = TlsConnection::open(context_.get(), "127.0.0.56", "443", Deadline::after(10s));
  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.error().text,
            "tls: handshake with 127.0.0.56:443: signing with the client key failed: "
            "CKR_FUNCTION_FAILED");
  EXPECT_EQ(connection.error().rv, 0x6u);  // CKR_FUNCTION_FAILED
  EXPECT_EQ(shim_.count("C_Sign"), 2u) << shim_.text();
}

}  // namespace
}  // namespace varlow
