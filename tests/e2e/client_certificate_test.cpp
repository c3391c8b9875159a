// Whether our client certificate went out, as the Response tells the caller and as the server
// saw it; a preflight whose server asked for the certificate and did not get it sends no body;
// and every connection, whatever the certificate's fate, ends with our close_notify.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "mtls_fixture.hpp"
#include "support/tls_server_process.hpp"

namespace varlow::testing {
namespace {

constexpr const char* kWithheldText =
    "Certificado do cliente nao enviado ao servidor; nenhum XML enviado";

// The scripted server on `address`:443, with a certificate for it from the CA the bridge
// trusts, TLS 1.2 at most, then `more` (how it asks for a client certificate, if at all).
std::vector<std::string> serverOn(const MtlsSetup& setup, const std::string& address,
                                  std::vector<std::string> more) {
  std::vector<std::string> args = {
      "--listen",      address + ":443",
      "--cert",        setup.otherServerCertificate("server-" + address + ".pem", "IP:" + address),
      "--key",         setup.serverKey(),
      "--max-version", "1.2"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

TEST(ClientCertificate, TheResponseSaysWhetherOursWentOut) {
  struct Case {
    const char* name;
    const char* address;
    std::vector<std::string> (*server)(const MtlsSetup&);
    const char* state;           // client_certificate in the Response
    const char* certificateLog;  // the server's line for our Certificate message, "" for none
    std::size_t signatures;      // the proof's and the handshakes'
  };
  const Case cases[] = {
      {"asked and required, naming our root", "127.0.0.111",
       [](const MtlsSetup& s) -> std::vector<std::string> {
         return {"--verify", "require", "--client-ca", s.clientRoot()};
       },
       "sent", "client certificate message: 2 certificates", 2},
      {"asked again by a renegotiation", "127.0.0.112",
       [](const MtlsSetup& s) -> std::vector<std::string> {
         return {"--verify", "require", "--client-ca", s.clientRoot(), "--renegotiate", "1"};
       },
       "sent", "client certificate message: 2 certificates", 3},
      // Another authority's name: ours does not fit, and this server goes on without one.
      {"asked naming other authorities", "127.0.0.113",
       [](const MtlsSetup& s) -> std::vector<std::string> {
         return {"--verify", "optional", "--ca-names", s.serverCa()};
       },
       "withheld", "client certificate message: empty", 1},
      {"never asked", "127.0.0.114",
       [](const MtlsSetup&) -> std::vector<std::string> {
         return {"--verify", "none"};
       },
       "not_requested", "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MtlsSetup setup;
    TlsServerProcess server;
    ASSERT_TRUE(server.start(serverOn(setup, c.address, c.server(setup)))) << server.output();

    const BridgeRunResult run =
        setup.run(setup.operation({.url = "https://" + std::string(c.address) + "/ws"}));
    ASSERT_EQ(run.exitStatus, 0);
    const nlohmann::json response = parseResponse(run.out);
    // A withheld certificate is the caller's to judge in a test run: the answer came.
    EXPECT_EQ(response.value("ok", false), true) << run.out;
    EXPECT_EQ(response.value("status_code", 0), 200) << run.out;
    EXPECT_EQ(response.value("client_certificate", ""), c.state) << run.out;
    EXPECT_THAT(run.out, ::testing::HasSubstr(R"("tls_version":"0x303","client_certificate":")"));

    ASSERT_TRUE(server.waitForConnection(1)) << server.output();
    const std::string log = server.log(1);
    if (*c.certificateLog) {
      EXPECT_TRUE(server.logged(1, c.certificateLog)) << log;
    } else {
      EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("client certificate message")));
    }
    EXPECT_TRUE(server.logged(1, "client close: close_notify")) << log;
    EXPECT_EQ(setup.shim().count("C_Sign"), c.signatures) << setup.shim().text();
  }
}

// The preflight proves that a session with our certificate can be had before the body goes:
// a server that asks for one and carries on without it gets the GET and nothing more. A server
// that never asks lets the POST go, as it may still ask on it.
TEST(ClientCertificate, APreflightThatWithheldOursSendsNoBody) {
  const std::string body = "<consulta versao=\"4.00\"><cUF>35</cUF></consulta>";
  for (const bool withheld : {true, false}) {
    const char* address = withheld ? "127.0.0.115" : "127.0.0.116";
    SCOPED_TRACE(withheld ? "asked naming other authorities" : "never asked");
    MtlsSetup setup;
    TlsServerProcess server;
    std::vector<std::string> more = {"--connections", "2"};
    if (withheld) {
      more.insert(more.end(), {"--verify", "optional", "--ca-names", setup.serverCa()});
    }
    ASSERT_TRUE(server.start(serverOn(setup, address, more))) << server.output();

    const std::string url = "https://" + std::string(address) + "/ws/Consulta.asmx";
    const BridgeRunResult run = setup.run(setup.operation({.mode = "fiscal",
                                                           .url = url,
                                                           .method = "POST",
                                                           .body = body,
                                                           .contentType = "application/xml"}));
    ASSERT_EQ(run.exitStatus, 0);
    ASSERT_TRUE(server.waitForConnection(1)) << server.output();
    EXPECT_THAT(server.request(1), ::testing::StartsWith("GET /ws/Consulta.asmx HTTP/1.1\r\n"));
    EXPECT_TRUE(server.logged(1, "client close: close_notify")) << server.log(1);
    if (withheld) {
      EXPECT_EQ(run.out, std::string(R"({"ok":false,"stage":"tls_preflight","error":")") +
                             kWithheldText +
                             R"(","code":"client_certificate_withheld"})"
                             "\n");
      EXPECT_TRUE(server.logged(1, "client certificate message: empty")) << server.log(1);
      // The POST never opened a connection, so its body went nowhere.
      EXPECT_FALSE(server.waitForConnection(2, std::chrono::milliseconds(500)));
      EXPECT_EQ(server.connectionsSeen(), 1);
      EXPECT_EQ(setup.shim().count("C_Sign"), 1u) << setup.shim().text();
    } else {
      const nlohmann::json response = parseResponse(run.out);
      EXPECT_EQ(response.value("ok", false), true) << run.out;
      EXPECT_EQ(response.value("client_certificate", ""), "not_requested") << run.out;
      ASSERT_TRUE(server.waitForConnection(2)) << server.output();
      EXPECT_THAT(server.request(2), ::testing::EndsWith("\r\n\r\n" + body));
      EXPECT_TRUE(server.logged(2, "client close: close_notify")) << server.log(2);
    }
  }
}

}  // namespace
}  // namespace varlow::testing
