// The whole job of the real binary: one Operation on standard input, the token key proven, one
// mutual-TLS request (a GET preflight first for a fiscal POST) to the scripted test server, one
// Response line; what reached the wire, byte for byte, and what reached the token.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mtls_fixture.hpp"
#include "support/tls_server_process.hpp"

namespace varlow::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kUserAgent = "VarlowA3Bridge-Pellix/0.4.0";
constexpr const char* kAccept =
    "application/xml,text/xml,application/soap+xml,application/json,*/*";

TEST(MtlsRun, ATestRunIsOneGetWithTheClientCertificate) {
  MtlsSetup setup;
  TlsServerProcess server;
  const std::string answer =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\n"
      "Content-Length: 5\r\n\r\nhello";
  ASSERT_TRUE(server.start(
      serverArgs(setup, "127.0.0.70", {"--response", server.writeFile("answer.http", answer)})))
      << server.output();

  const BridgeRunResult run = setup.run(setup.operation({.url = "https://127.0.0.70/ws?wsdl"}));
  ASSERT_EQ(run.exitStatus, 0);
  const nlohmann::json response = parseResponse(run.out);
  ASSERT_EQ(response.value("ok", false), true) << run.out;
  EXPECT_EQ(response["status_code"], 200);
  EXPECT_EQ(response["body"], "hello");
  EXPECT_EQ(response["content_type"], "text/plain");
  EXPECT_EQ(response["tls_version"], "0x303");
  EXPECT_EQ(response["matched_private_key"], true);
  EXPECT_EQ(response["headers"]["Set-Cookie"], "a=1, b=2");
  EXPECT_TRUE(response.contains("elapsed_ms")) << run.out;

  ASSERT_TRUE(server.waitForConnection(1)) << server.output();
  EXPECT_EQ(server.request(1), std::string("GET /ws?wsdl HTTP/1.1\r\n"
                                           "Host: 127.0.0.70\r\n"
                                           "User-Agent: ") +
                                   kUserAgent + "\r\nAccept: " + kAccept +
                                   "\r\n"
                                   "Accept-Encoding: gzip\r\n"
                                   "Connection: close\r\n\r\n");
  EXPECT_TRUE(server.logged(1, "client chain length: 2")) << server.log(1);
  EXPECT_TRUE(server.logged(1, "client verification: ok")) << server.log(1);
  // The PIN reaches the token once; one signature proves the key, one signs the handshake.
  EXPECT_EQ(setup.shim().count("C_Login"), 1u) << setup.shim().text();
  EXPECT_EQ(setup.shim().count("C_Sign"), 2u) << setup.shim().text();
}

TEST(MtlsRun, AFiscalPostIsPrecededByAGetOnItsOwnConnection) {
  MtlsSetup setup;
  TlsServerProcess server;
  const std::string envelope =
      "<soap:Envelope xmlns:soap=\"http://www.w3.org/2003/05/soap-envelope\"><soap:Body>"
      "<ok/></soap:Body></soap:Envelope>";
  ASSERT_TRUE(server.start(serverArgs(
      setup, "127.0.0.71",
      {"--connections", "2", "--status", "200", "--header", "Content-Type: application/soap+xml",
       "--body", server.writeFile("envelope.xml", envelope)})))
      << server.output();

  const std::string body = "<consulta versao=\"4.00\"><cUF>35</cUF></consulta>";
  const BridgeRunResult run =
      setup.run(setup.operation({.mode = "fiscal",
                                 .url = "https://127.0.0.71/ws/Consulta.asmx",
                                 .method = "POST",
                                 .body = body,
                                 .contentType = "application/soap+xml; charset=utf-8",
                                 .soapAction = "urn:consulta",
                                 .headers = {{"x-request-id", "42"}, {"Cookie", "dropped"}}}));
  ASSERT_EQ(run.exitStatus, 0);
  const nlohmann::json response = parseResponse(run.out);
  ASSERT_EQ(response.value("ok", false), true) << run.out;
  EXPECT_EQ(response["body"], envelope);
  EXPECT_EQ(response["content_type"], "application/soap+xml");

  ASSERT_TRUE(server.waitForConnection(2)) << server.output();
  EXPECT_EQ(server.request(1), std::string("GET /ws/Consulta.asmx HTTP/1.1\r\n"
                                           "Host: 127.0.0.71\r\n"
                                           "User-Agent: ") +
                                   kUserAgent + "\r\nAccept: " + kAccept +
                                   "\r\n"
                                   "Accept-Encoding: gzip\r\n"
                                   "Connection: close\r\n\r\n");
  EXPECT_EQ(server.request(2), std::string("POST /ws/Consulta.asmx HTTP/1.1\r\n"
                                           "Host: 127.0.0.71\r\n"
                                           "User-Agent: ") +
                                   kUserAgent +
                                   "\r\nContent-Length: " + std::to_string(body.size()) +
                                   "\r\n"
                                   "Accept: " +
                                   kAccept +
                                   "\r\n"
                                   "Content-Type: application/soap+xml; charset=utf-8\r\n"
                                   "Soapaction: urn:consulta\r\n"
                                   "X-Request-Id: 42\r\n"
                                   "Accept-Encoding: gzip\r\n"
                                   "Connection: close\r\n\r\n" +
                                   body);
  // One login; the proof, the preflight's handshake and the POST's handshake each sign once.
  EXPECT_EQ(setup.shim().count("C_Login"), 1u) << setup.shim().text();
  EXPECT_EQ(setup.shim().count("C_Sign"), 3u) << setup.shim().text();
}

// A token that lists CKM_RSA_PKCS but not CKM_RSA_PKCS_PSS, as many cards do: against a server
// that lists PSS first the handshake is signed with PKCS#1 v1.5; a server that takes PSS only
// gets an empty certificate list, and the token signs the key proof alone.
TEST(MtlsRun, ATokenWithoutPssSignsPkcs1OrWithholdsTheCertificate) {
  struct Case {
    const char* name;
    const char* address;
    const char* serverSchemes;
    bool ok;
    std::string serverLog;  // a line the server logs
  };
  const Case cases[] = {
      {"PSS first, PKCS#1 v1.5 accepted", "127.0.0.78",
       "rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:rsa_pss_rsae_sha512:rsa_pkcs1_sha256:"
       "rsa_pkcs1_sha384:rsa_pkcs1_sha512",
       true, "client signature: rsa_pkcs1_sha256 (0x0401)"},
      {"PSS only", "127.0.0.79", "rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:rsa_pss_rsae_sha512",
       false, "client certificate message: empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MtlsSetup setup("drop_mechanism CKM_RSA_PKCS_PSS");
    TlsServerProcess server;
    ASSERT_TRUE(server.start(serverArgs(
        setup, c.address,
        {"--client-sigalgs", c.serverSchemes, "--body", server.writeFile("body", "hello")})))
        << server.output();

    const BridgeRunResult run =
        setup.run(setup.operation({.url = "https://" + std::string(c.address) + "/ws"}));
    ASSERT_EQ(run.exitStatus, 0);
    const nlohmann::json response = parseResponse(run.out);
    EXPECT_EQ(response.value("ok", !c.ok), c.ok) << run.out;
    EXPECT_EQ(response.value("matched_private_key", false), true) << run.out;
    if (c.ok) {
      EXPECT_EQ(response.value("body", ""), "hello");
    } else {
      EXPECT_EQ(response.value("stage", ""), "tls_probe");
      // The server requires a certificate and ends the handshake without one.
      EXPECT_EQ(response.value("error", ""),
                "Get \"https://" + std::string(c.address) + "/ws\": tls: handshake with " +
                    c.address +
                    ":443: the server ended the handshake after our certificate was withheld "
                    "(none of the server's signature schemes is one our key can sign (an RSA "
                    "PKCS#1 v1.5 (the token has no PSS) scheme with SHA-256, SHA-384 or SHA-512 "
                    "for a 2048-bit key)): error:0A000410:SSL routines::sslv3 alert handshake "
                    "failure");
      EXPECT_EQ(response.value("code", ""), "client_certificate_withheld");
    }

    ASSERT_TRUE(server.waitForConnection(1)) << server.output();
    EXPECT_TRUE(server.logged(1, c.serverLog)) << server.log(1);
    // The proof signs once; a handshake signature only where the certificate went out, and
    // never with a mechanism the token does not list.
    EXPECT_EQ(setup.shim().count("C_Sign"), c.ok ? 2u : 1u) << setup.shim().text();
    EXPECT_THAT(setup.shim().text(), Not(HasSubstr("C_SignInit mechanism=CKM_RSA_PKCS_PSS")));
  }
}

}  // namespace
}  // namespace varlow::testing
