// The README's Python caller (examples/call_bridge.py), run as an application runs it: it starts
// the real bridge with the Operation on standard input, reads the Response line and decides what
// to do next. Against the test server and the SoftHSM2 token of the other end-to-end tests, and
// against programs that stand in for a bridge that prints no Response.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mtls_fixture.hpp"
#include "support/tls_server_process.hpp"

namespace varlow::testing {
namespace {

TEST(CallerExample, DecidesWhatToDoForEachOutcome) {
  const std::string address = "127.0.0.97";
  const std::string url = "https://" + address + "/ws";
  const std::string envelope =
      "<soap:Envelope xmlns:soap=\"http://www.w3.org/2003/05/soap-envelope\"><soap:Body>"
      "<retorno>ok</retorno></soap:Body></soap:Envelope>";
  const std::string fault =
      "<soap:Envelope xmlns:soap=\"http://www.w3.org/2003/05/soap-envelope\"><soap:Body>"
      "<soap:Fault><soap:Code><soap:Value>soap:Receiver</soap:Value></soap:Code></soap:Fault>"
      "</soap:Body></soap:Envelope>";
  const OperationSpec test_run = {.url = url};
  const OperationSpec fiscal_post = {.mode = "fiscal",
                                     .url = url,
                                     .method = "POST",
                                     .body = "<lote><nota>1</nota></lote>",
                                     .contentType = "application/soap+xml; charset=utf-8"};
  const OperationSpec fiscal_get = {.mode = "fiscal", .url = url, .method = "GET"};
  struct Case {
    std::string name;
    OperationSpec operation;
    int connections;  // the server's, then it exits; 0: no server
    int status;       // the server's answer
    std::string body;
    std::string next;
    std::string stage;   // "": an ok Response with `status`
    std::string pin;     // "": the token's
    std::string bridge;  // "": the built bridge; else a program that prints no Response
    // The server asks for a certificate naming an authority that issued none of ours, and goes
    // on without one; else it requires one under our root.
    bool otherAuthority = false;
    std::vector<std::string> serverMore = {};  // the server's further options
  };
  const std::vector<Case> cases = {
      {"a test run answered", test_run, 1, 200, envelope, "use_answer", ""},
      {"a fiscal POST answered with a SOAP Fault and status 500", fiscal_post, 2, 500, fault,
       "read_server_answer", ""},
      {"a fiscal POST answered with a SOAP Fault and status 200", fiscal_post, 2, 200, fault,
       "read_server_answer", ""},
      // Not a byte of the POST went out: sending it again cannot make a second document.
      {"a fiscal POST whose request finds the server gone after the preflight", fiscal_post, 1, 200,
       envelope, "retry_later", "fiscal_uncertain"},
      // The server reads the POST's head and closes: some or all of it went out.
      {"a fiscal POST the server stopped reading without an answer",
       fiscal_post,
       2,
       200,
       envelope,
       "query_status_before_resending",
       "fiscal_uncertain",
       "",
       "",
       false,
       {"--refuse-body", "close"}},
      {"a fiscal GET that finds no server", fiscal_get, 0, 0, "", "retry_later",
       "fiscal_uncertain"},
      {"a test run answered by a server that asked another authority's certificate", test_run, 1,
       200, envelope, "check_certificate", "", "", "", true},
      {"a fiscal POST whose preflight went without our certificate", fiscal_post, 1, 200, envelope,
       "check_certificate", "tls_preflight", "", "", true},
      {"a PIN the bridge refuses", fiscal_post, 0, 0, "", "fix_operation", "pin", "123"},
      {"a PIN the token refuses", fiscal_post, 0, 0, "", "check_pin", "certificates", "0000"},
      {"no line from a fiscal POST", fiscal_post, 0, 0, "", "query_status_before_resending", "", "",
       "/bin/true"},
      {"endless lines that are not JSON from a test run", test_run, 0, 0, "", "failed", "", "",
       "/usr/bin/yes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MtlsSetup setup;
    TlsServerProcess server;
    if (c.connections > 0) {
      std::vector<std::string> args = {"--listen",      address + ":443",
                                       "--cert",        setup.serverCertificate(),
                                       "--key",         setup.serverKey(),
                                       "--connections", std::to_string(c.connections),
                                       "--status",      std::to_string(c.status),
                                       "--header",      "Content-Type: application/soap+xml",
                                       "--body",        server.writeFile("answer.xml", c.body)};
      args.insert(args.end(), c.serverMore.begin(), c.serverMore.end());
      if (c.otherAuthority) {
        args.insert(args.end(), {"--verify", "optional", "--ca-names", setup.serverCa()});
      } else {
        args.insert(args.end(), {"--verify", "require", "--client-ca", setup.clientRoot()});
      }
      ASSERT_TRUE(server.start(args)) << server.output();
    }
    nlohmann::json operation = nlohmann::json::parse(setup.operation(c.operation));
    if (!c.pin.empty()) operation["pin"] = c.pin;

    BridgeRunOptions options = setup.runOptions(operation.dump());
    options.program = VARLOW_PYTHON3;
    options.args = {VARLOW_SOURCE_DIR "/examples/call_bridge.py",
                    c.bridge.empty() ? VARLOW_BRIDGE_BINARY : c.bridge};
    const BridgeRunResult run = runBridgeProcess(options);
    ASSERT_EQ(run.exitStatus, 0) << run.out;
    const nlohmann::json result = parseResponse(run.out);
    ASSERT_TRUE(result.is_object()) << run.out;
    EXPECT_EQ(result["next"], c.next) << run.out;
    const nlohmann::json& response = result["response"];
    if (!c.bridge.empty()) {
      EXPECT_TRUE(response.is_null()) << run.out;
    } else if (c.stage.empty()) {
      EXPECT_EQ(response["ok"], true) << run.out;
      EXPECT_EQ(response["status_code"], c.status) << run.out;
      EXPECT_EQ(response["body"], c.body) << run.out;
    } else {
      EXPECT_EQ(response["ok"], false) << run.out;
      EXPECT_EQ(response["stage"], c.stage) << run.out;
    }
  }
}

}  // namespace
}  // namespace varlow::testing
