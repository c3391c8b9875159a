// The callers of examples/ (call_bridge.py under python3, CallBridge.cs compiled by mcs and run
// under Mono), run as an application runs them: each starts the real bridge with the Operation
// on standard input, reads the Response line and decides what to do next. Against the test
// server and the SoftHSM2 token of the other end-to-end tests, and against programs that stand
// in for a bridge that prints no Response. Both callers must reach the same decision in every
// case.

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
    // The server asks for a client certificate naming authorities other than ours, and answers
    // without one.
    bool otherAuthorities = false;
    std::string header = "Content-Type: application/soap+xml";
  };
  const std::vector<Case> cases = {
      {"a test run answered", test_run, 1, 200, envelope, "use_answer", ""},
      {"a fiscal POST answered with a SOAP Fault and status 500", fiscal_post, 2, 500, fault,
       "read_server_answer", ""},
      {"a fiscal POST answered with a SOAP Fault and status 200", fiscal_post, 2, 200, fault,
       "read_server_answer", ""},
      {"a fiscal POST answered with a redirect", fiscal_post, 2, 302, "", "check_address", "", "",
       "", false, "Location: https://127.0.0.97/other"},
      {"a test run answered with a redirect", test_run, 1, 302, "", "use_answer", "", "", "", false,
       "Location: https://127.0.0.97/other"},
      {"a test run whose server asks for other authorities and refuses it", test_run, 1, 400, "",
       "read_server_answer", "", "", "", true},
      {"a fiscal POST whose request finds the server gone after the preflight", fiscal_post, 1, 200,
       envelope, "query_status_before_resending", "fiscal_uncertain"},
      {"a fiscal GET that finds no server", fiscal_get, 0, 0, "", "retry_later",
       "fiscal_uncertain"},
      {"a PIN the bridge refuses", fiscal_post, 0, 0, "", "fix_operation", "pin", "123"},
      {"no line from a fiscal POST", fiscal_post, 0, 0, "", "query_status_before_resending", "", "",
       "/bin/true"},
      {"endless lines that are not JSON from a test run", test_run, 0, 0, "", "failed", "", "",
       "/usr/bin/yes"},
  };
  struct Caller {
    std::string name;
    std::string program;
    std::string script;  // its first argument, before the bridge's path
  };
  const std::vector<Caller> callers = {
      {"python", VARLOW_PYTHON3, VARLOW_SOURCE_DIR "/examples/call_bridge.py"},
      {"c#", VARLOW_MONO, VARLOW_CALL_BRIDGE_EXE},
  };
  for (const Caller& caller : callers) {
    for (const Case& c : cases) {
      SCOPED_TRACE(caller.name + ": " + c.name);
      MtlsSetup setup;
      TlsServerProcess server;
      if (c.connections > 0) {
        std::vector<std::string> args = {
            "--listen",      address + ":443",
            "--cert",        setup.serverCertificate(),
            "--key",         setup.serverKey(),
            "--verify",      c.otherAuthorities ? "optional" : "require",
            "--client-ca",   setup.clientRoot(),
            "--connections", std::to_string(c.connections),
            "--status",      std::to_string(c.status),
            "--header",      c.header,
            "--body",        server.writeFile("answer.xml", c.body)};
        if (c.otherAuthorities) {
          args.insert(args.end(), {"--ca-names", setup.serverCa(), "--max-version", "1.2"});
        }
        ASSERT_TRUE(server.start(args)) << server.output();
      }
      nlohmann::json operation = nlohmann::json::parse(setup.operation(c.operation));
      if (!c.pin.empty()) operation["pin"] = c.pin;

      BridgeRunOptions options = setup.runOptions(operation.dump());
      options.program = caller.program;
      options.args = {caller.script, c.bridge.empty() ? VARLOW_BRIDGE_BINARY : c.bridge};
      const BridgeRunResult run = runBridgeProcess(options);
      ASSERT_EQ(run.exitStatus, 0) << run.out;
      const nlohmann::json result = parseResponse(run.out);
      ASSERT_TRUE(result.is_object()) << run.out;
      const nlohmann::json& response = result["response"];
      // A bridge that says how much of the request left, or that it withheld our certificate,
      // lets the caller decide more closely than the stage alone.
      std::string next = c.next;
      if (response.is_object() && response.value("request_sent", "") == "none") {
        next = "retry_later";
      }
      if (response.is_object() && response.value("client_certificate", "") == "withheld" &&
          c.status >= 400) {
        next = "check_certificate";
      }
      EXPECT_EQ(result["next"], next) << run.out;
      if (!c.bridge.empty()) {
        EXPECT_TRUE(response.is_null()) << run.out;
      } else if (c.stage.empty()) {
        EXPECT_EQ(response["ok"], true) << run.out;
        EXPECT_EQ(response["status_code"], c.status) << run.out;
        EXPECT_EQ(response.value("body", ""), c.body) << run.out;
      } else {
        EXPECT_EQ(response["ok"], false) << run.out;
        EXPECT_EQ(response["stage"], c.stage) << run.out;
      }
    }
  }
}

}  // namespace
}  // namespace varlow::testing
