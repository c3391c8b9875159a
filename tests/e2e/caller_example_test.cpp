// The callers of examples/ (call_bridge.py under python3, CallBridge.cs compiled by mcs and run
// under Mono), run as an application runs them: each starts the real bridge with the Operation
// on standard input, reads the Response line and decides what to do next. Against the test
// server and the SoftHSM2 token of the other end-to-end tests, and against programs that stand
// in for a bridge that prints no Response. Both callers must reach the same decision in every
// case.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "mtls_fixture.hpp"
#include "support/test_os.hpp"
#include "support/tls_server_process.hpp"

namespace varlow::testing {
namespace {

// One example caller and how to start it: program is the interpreter, and script and then the
// bridge's path are its arguments.
struct Caller {
  std::string name;
  std::string program;
  std::string script;  // its first argument, before the bridge's path
};

// Built on the first call and kept until the program ends, so the returned reference stays valid.
// Both tests run their whole case table once for each entry; a caller added here must therefore
// meet all the same expectations.
const std::vector<Caller>& callers() {
  static const std::vector<Caller> kCallers = {
      {"python", VARLOW_PYTHON3, VARLOW_SOURCE_DIR "/examples/call_bridge.py"},
      {"c#", VARLOW_MONO, VARLOW_CALL_BRIDGE_EXE},
  };
  return kCallers;
}

// For each caller and case, starts a server if the case has one, gives the caller an Operation
// made for that setup, and checks both the decision in "next" and the Response passed on with it.
TEST(CallerExample, DecidesWhatToDoForEachOutcome) {
  // A loopback address of this test's own. The URL names no port, so the server has to listen on
  // 443, and the Location headers in the table spell the same address out.
  const std::string address = "127.0.0.97";
  const std::string url = "https://" + address + "/ws";
  const std::string envelope =
      "<soap:Envelope xmlns:soap=\"http://www.w3.org/2003/05/soap-envelope\"><soap:Body>"
      "<retorno>ok</retorno></soap:Body></soap:Envelope>";
  const std::string fault =
      "<soap:Envelope xmlns:soap=\"http://www.w3.org/2003/05/soap-envelope\"><soap:Body>"
      "<soap:Fault><soap:Code><soap:Value>soap:Receiver</soap:Value></soap:Code></soap:Fault>"
      "</soap:Body></soap:Envelope>";
  // The three kinds of Operation that the decisions depend on. After an unclear failure a test run
  // or a GET can simply be repeated, while a repeated fiscal POST might create a second document.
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
    // A fiscal POST uses two connections, first the preflight and then the request, and a test run
    // uses one. Giving a fiscal POST only 1 therefore makes the server disappear between the two.
    int connections;  // the server's, then it exits; 0: no server
    // Also the status_code expected in the Response when stage is empty; in the other cases it is
    // not compared.
    int status;       // the server's answer
    std::string body;
    std::string next;
    // A stage here means that the Response must have ok false. With a program in bridge there is
    // no Response at all, and this member is not looked at.
    std::string stage;   // "": an ok Response with `status`
    std::string pin;     // "": the token's
    // Checked before stage: when set, the caller must report a null response whatever the other
    // members say.
    std::string bridge;  // "": the built bridge; else a program that prints no Response
    // The server asks for a client certificate naming authorities other than ours, and answers
    // without one.
    bool otherAuthorities = false;
    // Cases are initialized by position, so one that sets this or serverMore must also write out
    // every member before it.
    std::string header = "Content-Type: application/soap+xml";
    std::vector<std::string> serverMore = {};  // the server's further options
  };
  // Neighbouring cases differ in one respect to show what decides. A SOAP Fault gives
  // read_server_answer with status 500 and with 200, so the status alone does not settle it. A
  // redirect means check_address for a fiscal POST but use_answer for a test run. PIN "123" is
  // stopped by the bridge at stage pin, while "0000" reaches the token and fails at stage
  // certificates.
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
      {"a test run answered by a server that asked another authority's certificate", test_run, 1,
       200, envelope, "check_certificate", "", "", "", true},
      {"a fiscal POST whose preflight went without our certificate", fiscal_post, 1, 200, envelope,
       "check_certificate", "tls_preflight", "", "", true},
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
       "Content-Type: application/soap+xml",
       {"--refuse-body", "close"}},
      {"a fiscal GET that finds no server", fiscal_get, 0, 0, "", "retry_later",
       "fiscal_uncertain"},
      {"a PIN the bridge refuses", fiscal_post, 0, 0, "", "fix_operation", "pin", "123"},
      {"a PIN the token refuses", fiscal_post, 0, 0, "", "check_pin", "certificates", "0000"},
      {"no line from a fiscal POST", fiscal_post, 0, 0, "", "query_status_before_resending", "", "",
       "/bin/true"},
      {"endless lines that are not JSON from a test run", test_run, 0, 0, "", "failed", "", "",
       "/usr/bin/yes"},
  };
  for (const Caller& caller : callers()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(caller.name + ": " + c.name);
      // New for each run, so neither the server's connection count nor the token setup carries
      // over from the case before. The server is declared second and thus destroyed first, before
      // the setup whose certificate paths it was given.
      MtlsSetup setup;
      TlsServerProcess server;
      // With 0 connections nothing listens on the address: the GET case needs the connection to
      // fail, and the others end before they would connect or never run the bridge.
      if (c.connections > 0) {
        // The answer's body goes through a file, even when empty, and the server receives its
        // path. With "optional" the handshake goes on without a client certificate, which the
        // withheld certificate cases rely on.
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
        args.insert(args.end(), c.serverMore.begin(), c.serverMore.end());
        // The authority named is the one behind the server's certificate and not the client root,
        // so the client finds no certificate of its own that fits the request.
        if (c.otherAuthorities) {
          args.insert(args.end(), {"--ca-names", setup.serverCa(), "--max-version", "1.2"});
        }
        // The server has to be up before the caller starts, or a case would see a refused
        // connection instead of its answer. A failure ends the whole test, not just this case.
        ASSERT_TRUE(server.start(args)) << server.output();
      }
      // The setup returns the Operation as text, so it is parsed to replace the PIN and written
      // out again below. An empty pin in the table keeps the token's own PIN and cannot stand for
      // an empty one.
      nlohmann::json operation = nlohmann::json::parse(setup.operation(c.operation));
      if (!c.pin.empty()) operation["pin"] = c.pin;

      // Keeps the input and environment the setup prepared for a bridge, but starts the caller
      // instead. The bridge is then the caller's child and gets that environment through it.
      BridgeRunOptions options = setup.runOptions(operation.dump());
      options.program = caller.program;
      options.args = {caller.script, c.bridge.empty() ? VARLOW_BRIDGE_BINARY : c.bridge};
      // Waits without a time limit for the caller to close its output and exit. In the case with
      // endless lines the caller itself must therefore stop reading and give up, or the test would
      // hang.
      const BridgeRunResult run = runBridgeProcess(options);
      // A caller exits with 0 whatever it decides, even for "failed"; the outcome is in its output
      // only.
      ASSERT_EQ(run.exitStatus, 0) << run.out;
      const nlohmann::json result = parseResponse(run.out);
      ASSERT_TRUE(result.is_object()) << run.out;
      const nlohmann::json& response = result["response"];
      EXPECT_EQ(result["next"], c.next) << run.out;
      // Nothing that could be read as a Response was printed, so the caller must say null and not
      // make up a failure of its own.
      if (!c.bridge.empty()) {
        EXPECT_TRUE(response.is_null()) << run.out;
      } else if (c.stage.empty()) {
        EXPECT_EQ(response["ok"], true) << run.out;
        EXPECT_EQ(response["status_code"], c.status) << run.out;
        // The default covers a Response without a body member, which counts as an empty body, as
        // in the redirect cases.
        EXPECT_EQ(response.value("body", ""), c.body) << run.out;
      } else {
        EXPECT_EQ(response["ok"], false) << run.out;
        EXPECT_EQ(response["stage"], c.stage) << run.out;
      }
    }
  }
}

// The members a bridge adds to say more than the stage (code, request_sent, client_certificate),
// in Response lines printed by a program in the bridge's place: each caller reaches the same
// decision from them, and hands the line back as it came.
TEST(CallerExample, DecidesFromCodeRequestSentAndClientCertificate) {
  const std::string fiscal_post =
      R"({"mode":"fiscal","url":"https://nfe.example.gov.br/ws","method":"POST","pin":"1234",)"
      R"("body":"<lote/>","content_type":"application/xml"})";
  const std::string fiscal_get =
      R"({"mode":"fiscal","url":"https://nfe.example.gov.br/ws","method":"GET","pin":"1234"})";
  const std::string test_run =
      R"({"mode":"test","url":"https://nfe.example.gov.br/ws","pin":"1234"})";
  struct Case {
    std::string name, operation, line, next;
  };
  // For a fiscal POST request_sent matters most when the connection breaks: connect_failed with
  // "none" allows retry_later, with "partial" it does not. Without that member the caller must
  // assume the worst and query the status. A withheld certificate is no obstacle to a 200 but
  // explains a 403. The refused login gives check_pin only with its code; the same error text
  // alone gives check_token.
  const std::vector<Case> cases = {
      {"a fiscal POST whose connection failed before any byte", fiscal_post,
       R"({"ok":false,"stage":"fiscal_uncertain","error":"dial tcp","code":"connect_failed","request_sent":"none"})",
       "retry_later"},
      {"a fiscal POST cut off after the whole request", fiscal_post,
       R"({"ok":false,"stage":"fiscal_uncertain","error":"read","code":"response_incomplete","request_sent":"whole"})",
       "query_status_before_resending"},
      {"a fiscal POST cut off during the request", fiscal_post,
       R"({"ok":false,"stage":"fiscal_uncertain","error":"write","code":"connect_failed","request_sent":"partial"})",
       "query_status_before_resending"},
      {"a fiscal POST whose handshake signature failed", fiscal_post,
       R"({"ok":false,"stage":"fiscal_uncertain","error":"sign","code":"token_signature_failed","request_sent":"none"})",
       "check_token"},
      {"a fiscal POST with a header the bridge cannot send", fiscal_post,
       R"({"ok":false,"stage":"fiscal_uncertain","error":"header","code":"request_header_invalid","request_sent":"none"})",
       "fix_operation"},
      {"a fiscal GET cut off after the whole request", fiscal_get,
       R"({"ok":false,"stage":"fiscal_uncertain","error":"read","code":"response_incomplete","request_sent":"whole"})",
       "retry_later"},
      {"a preflight whose server asked and got no certificate", fiscal_post,
       R"({"ok":false,"stage":"tls_preflight","error":"Certificado do cliente nao enviado ao servidor; nenhum XML enviado","code":"client_certificate_withheld"})",
       "check_certificate"},
      {"a preflight ended after our certificate was withheld", fiscal_post,
       R"({"ok":false,"stage":"tls_preflight","error":"tls","code":"client_certificate_withheld"})",
       "check_certificate"},
      {"a preflight that ran out of time", fiscal_post,
       R"({"ok":false,"stage":"tls_preflight","error":"context deadline exceeded","code":"deadline_exceeded"})",
       "retry_later"},
      {"a test run whose certificate the server refused", test_run,
       R"({"ok":false,"stage":"tls_probe","error":"tls","code":"client_certificate_refused","matched_private_key":true})",
       "check_certificate"},
      {"a test run answered 403 after our certificate was withheld", test_run,
       R"({"ok":true,"status_code":403,"body":"No required SSL certificate was sent","tls_version":"0x303","client_certificate":"withheld","matched_private_key":true})",
       "check_certificate"},
      {"a fiscal POST answered 200 on a renegotiation that went without our certificate",
       fiscal_post,
       R"({"ok":true,"status_code":200,"body":"<retorno/>","tls_version":"0x303","client_certificate":"withheld"})",
       "use_answer"},
      {"a fiscal POST answered 403 on a renegotiation that went without our certificate",
       fiscal_post,
       R"({"ok":true,"status_code":403,"body":"","tls_version":"0x303","client_certificate":"withheld"})",
       "check_certificate"},
      {"a test run answered 200 without being asked for a certificate", test_run,
       R"({"ok":true,"status_code":200,"body":"ok","tls_version":"0x303","client_certificate":"not_requested","matched_private_key":true})",
       "use_answer"},
      {"a fiscal POST answered with a redirect", fiscal_post,
       R"({"ok":true,"status_code":301,"headers":{"Location":"https://other/ws"},"tls_version":"0x303","client_certificate":"sent"})",
       "check_address"},
      {"a login the token refused", fiscal_post,
       R"({"ok":false,"stage":"certificates","error":"pkcs11: login: CKR_PIN_INCORRECT","code":"pin_incorrect"})",
       "check_pin"},
      {"a fiscal POST failed by a bridge that says nothing of the request", fiscal_post,
       R"({"ok":false,"stage":"fiscal_uncertain","error":"dial tcp 203.0.113.7:443: connect: Connection refused"})",
       "query_status_before_resending"},
      {"a preflight whose certificate was withheld, from a bridge that gives no code", fiscal_post,
       R"({"ok":false,"stage":"tls_preflight","error":"Certificado do cliente nao enviado ao servidor; nenhum XML enviado"})",
       "check_certificate"},
      {"a login refused by a bridge that gives no code", fiscal_post,
       R"({"ok":false,"stage":"certificates","error":"pkcs11: login: CKR_PIN_INCORRECT"})",
       "check_token"},
      {"a test run against a server nobody trusts", test_run,
       R"({"ok":false,"stage":"tls_probe","error":"tls","code":"server_untrusted","matched_private_key":true})",
       "check_server"},
      {"a fiscal POST whose server asked to renegotiate twice after the whole request", fiscal_post,
       R"({"ok":false,"stage":"fiscal_uncertain","error":"tls","code":"renegotiation_refused","request_sent":"whole"})",
       "query_status_before_resending"},
      {"a preflight whose server asked to renegotiate twice", fiscal_post,
       R"({"ok":false,"stage":"tls_preflight","error":"tls","code":"renegotiation_refused"})",
       "check_server"},
      {"an internal failure", fiscal_post,
       R"({"ok":false,"stage":"internal","error":"Falha interna inesperada no transportador PKCS11"})",
       "report_failure"},
      {"a stage this caller does not know", test_run,
       R"({"ok":false,"stage":"later_stage","error":"x","code":"later_code"})", "report_failure"},
  };
  const std::filesystem::path dir = test::makeTempDir("varlow-caller");
  // Counts on across both callers, so no file is written twice: with 24 cases the first caller
  // uses 1 to 24 and the second 25 to 48.
  int n = 0;
  for (const Caller& caller : callers()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(caller.name + ": " + c.name);
      // A bridge that reads the Operation and prints the case's line.
      const std::filesystem::path line = dir / ("line-" + std::to_string(++n) + ".json");
      // Takes the number already raised for the line file, so that script and line belong
      // together.
      const std::filesystem::path bridge = dir / ("bridge-" + std::to_string(n) + ".sh");
      {
        // Each stream is a temporary that closes at the end of its statement. Both files are thus
        // complete before the script starts, and the system can refuse to execute a file still
        // open for writing.
        std::ofstream(line, std::ios::binary) << c.line << "\n";
        // Reading to the end of input first keeps the caller's write from failing on a closed
        // pipe, and it returns only when the caller closes its end. The path stands in single
        // quotes and must not contain one.
        std::ofstream(bridge, std::ios::binary)
            << "#!/bin/sh\ncat >/dev/null\ncat '" << line.string() << "'\n";
      }
      // A newly written file is not executable, and the caller starts the script directly as a
      // program.
      std::filesystem::permissions(bridge, std::filesystem::perms::owner_all);
      // No setup is involved: token, certificates and server play no part when the Response is
      // fixed, so the caller runs in this process's environment.
      BridgeRunOptions options{.input = c.operation};
      options.program = caller.program;
      options.args = {caller.script, bridge.string()};
      const BridgeRunResult run = runBridgeProcess(options);
      ASSERT_EQ(run.exitStatus, 0) << run.out;
      const nlohmann::json result = parseResponse(run.out);
      ASSERT_TRUE(result.is_object()) << run.out;
      EXPECT_EQ(result["next"], c.next) << run.out;
      // Compared as parsed JSON, so spacing and member order may differ, but no member may be lost
      // or changed, including a stage and code the caller does not know.
      EXPECT_EQ(result["response"], nlohmann::json::parse(c.line)) << run.out;
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace varlow::testing
