// Handshakes with real TLS servers that are not ours: OpenSSL's s_server and GnuTLS's
// gnutls-serv, each requiring a client certificate, with the client key in the provider and
// every signature made by the signer.

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/openssl_ptr.hpp"
#include "platform/socket.hpp"
#include "support/bytes.hpp"
#include "support/server_process.hpp"
#include "support/software_signer.hpp"
#include "support/test_pki.hpp"
#include "support/tls_endpoints.hpp"
#include "transport/client_credential.hpp"
#include "transport/tls_config.hpp"
#include "transport/tls_connection.hpp"
#include "transport/token_key_provider.hpp"

namespace varlow {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One CA issues both the server's and the client's certificate, so a single ca.pem lets each
// server check the client while the client context trusts the same CA. Both servers run the same
// steps: start, handshake, count the signatures, fetch a page.
TEST(TlsInterop, RealServersAcceptTheSignersCertificate) {
  const testpki::Name ca_name = {{"CN", "Interop CA"}};
  EVP_PKEY* ca_key = testpki::rsaKey(40, 2048);
  X509Ptr ca = testpki::parse(testpki::makeCertificate(
      {.subject = ca_name, .key = ca_key, .ca = true, .keyUsage = KU_KEY_CERT_SIGN}));
  X509Ptr server_cert =
      testpki::parse(testpki::makeCertificate({.subject = {{"CN", "server"}},
                                               .issuer = ca_name,
                                               .key = testpki::rsaKey(41, 2048),
                                               .signingKey = ca_key,
                                               .ca = false,
                                               .subjectAltName = "IP:127.0.0.51"}));
  // Certificates of one issuer are told apart by serial number, so this one sets its own instead
  // of sharing the helper's default with the server certificate above.
  X509Ptr client_cert = testpki::parse(testpki::makeCertificate({.subject = {{"CN", "client"}},
                                                                 .issuer = ca_name,
                                                                 .key = testpki::rsaKey(42, 2048),
                                                                 .signingKey = ca_key,
                                                                 .ca = false,
                                                                 .serial = 2}));

  // mkdtemp writes the chosen name over the X's, so this must be a writable array, and `dir` may
  // be built from it only after the call.
  char pattern[] = "/tmp/varlow-interop-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  // The servers are separate processes and take their credentials from files. The client's key is
  // not written out: it is reached through the signer alone.
  testpki::writePem(dir / "ca.pem", {ca.get()});
  testpki::writePem(dir / "server.pem", {server_cert.get()});
  testpki::writePem(dir / "server.key", testpki::rsaKey(41, 2048));

  // The provider key keeps a plain pointer to the signer, so the signer is declared first and
  // destroyed after the key and the context.
  testing::SoftwareSigner signer(testpki::rsaKey(42, 2048));
  auto key = makeSignerKey(signer);
  ASSERT_TRUE(key) << key.error().text;
  const ClientCredential credential{{client_cert.get()}, key->get()};
  auto context = test::clientContext(ca.get(), &credential);
  ASSERT_TRUE(context) << context.error().text;

  struct Case {
    const char* name;
    std::vector<std::string> argv;
    const char* port;
  };
  const std::string ca_file = (dir / "ca.pem").string();
  const std::string cert_file = (dir / "server.pem").string();
  const std::string key_file = (dir / "server.key").string();
  // -Verify makes s_server demand a client certificate, -verify_return_error turns a failed check
  // into a failed handshake, and -www makes it answer a GET with a status page.
  const Case cases[] = {
      {"openssl s_server -Verify",
       {"openssl", "s_server", "-accept", "127.0.0.51:443", "-cert", cert_file, "-key", key_file,
        "-CAfile", ca_file, "-Verify", "1", "-verify_return_error", "-www"},
       "443"},
      // gnutls-serv listens on every address, so it takes a port no other test uses.
      {"gnutls-serv --require-client-cert",
       {"gnutls-serv", "--http", "--require-client-cert", "--x509cafile", ca_file, "--x509certfile",
        cert_file, "--x509keyfile", key_file, "--port", "18443"},
       "18443"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ServerProcess server(c.argv, "127.0.0.51", c.port);
    ASSERT_TRUE(server.ready());
    // The signer's call list grows across the cases, so the count is compared with the one before
    // this handshake: if the first server leaves one call, the second must leave two.
    const std::size_t signed_before = signer.calls().size();
    auto connection =
        TlsConnection::open(context->get(), "127.0.0.51", c.port, Deadline::after(10s));
    // In TLS 1.2 the server sends its Finished after checking the client's certificate and
    // signature, so success here already means the server accepted both.
    ASSERT_TRUE(connection) << connection.error().text;
    EXPECT_EQ(connection->protocolVersion(), 0x0303);
    EXPECT_EQ(signer.calls().size(), signed_before + 1);
    // HTTP/1.0 without keep-alive has the server close after its answer, which is what lets
    // readToEnd finish.
    const std::string request = "GET / HTTP/1.0\r\n\r\n";
    ASSERT_TRUE(connection->writeAll(test::bytes(request), Deadline::after(10s)));
    const auto answer = test::readToEnd(*connection);
    ASSERT_TRUE(answer) << answer.error().text;
    // rfind with position 0 can match only at the start, so this is a prefix test that does not
    // search the whole page.
    EXPECT_EQ(answer->rfind("HTTP/1.0 200", 0), 0u) << answer->substr(0, 200);
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace varlow
