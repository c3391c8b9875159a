// What a run shows of itself when asked: the bridge's trace (VARLOW_A3_TRACE) and the token
// report's probe of a server (--probe), against the scripted test server, with the token behind
// the test module. The Response never changes with the trace, and neither shows a secret.

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/trace.hpp"
#include "mtls_fixture.hpp"
#include "support/tls_server_process.hpp"

namespace varlow::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A server that asks for no client certificate unless `more` says so (requiring), with the
// setup's server certificate unless `more` names another.
std::vector<std::string> bareServerArgs(const MtlsSetup& setup, const std::string& address,
                                        std::vector<std::string> more = {}) {
  // The server is held to TLS 1.2 because the tests lean on it: renegotiation does not exist in
  // TLS 1.3, and the trace test expects a "tls TLSv1.2" line.
  std::vector<std::string> args = {"--listen", address + ":443", "--max-version", "1.2"};
  // A certificate in `more` replaces the setup's instead of becoming a second --cert. The key
  // below is the setup's either way, so a certificate passed in has to be made for that same key.
  if (std::find(more.begin(), more.end(), "--cert") == more.end()) {
    args.insert(args.end(), {"--cert", setup.serverCertificate()});
  }
  args.insert(args.end(), {"--key", setup.serverKey()});
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

std::vector<std::string> requiring(const MtlsSetup& setup, std::vector<std::string> more = {}) {
  std::vector<std::string> args = {"--verify", "require", "--client-ca", setup.clientRoot()};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

std::string readFile(const std::filesystem::path& path) {
  // Binary mode avoids line-end translation on Windows. A file that cannot be opened gives an
  // empty string, which the caller's substring checks then report.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every line of a real trace against the table of events the documentation shows: a name the
// table has, a word its row allows (or none, where its row allows a plain note), and the end
// line last, saying nothing was dropped.
void expectEveryLineInTheTable(const std::string& trace) {
  std::istringstream in(trace);
  std::string last;
  int lines = 0;
  // The count and the last line are kept because the loop alone proves little: an empty trace
  // would pass it without one check.
  for (std::string line; std::getline(in, line); ++lines) {
    SCOPED_TRACE(line);
    last = line;
    // The line is split at its first two spaces: after the first field, "step begin:
    // read_operation" gives the name "step" and the rest "begin: read_operation". With no space at
    // all, npos + 1 wraps to 0, the second search finds nothing either and the assertion below
    // fails.
    const std::size_t name_at = line.find(' ') + 1;
    const std::size_t name_end = line.find(' ', name_at);
    ASSERT_NE(name_end, std::string::npos);
    const std::string_view name = std::string_view(line).substr(name_at, name_end - name_at);
    const std::string_view rest = std::string_view(line).substr(name_end + 1);
    const auto table = trace::eventTable();
    const auto row = std::ranges::find_if(
        table, [&](const trace::EventRow& r) { return trace::nameText(r.name) == name; });
    ASSERT_NE(row, table.end()) << "no row for " << name;
    bool matched = false;
    // The word has to be the whole rest, as in "verify ok", or be followed by a colon and a space,
    // as in "step ok: open_token". A longer word that merely begins with an allowed one does not
    // match.
    for (trace::Outcome outcome : row->outcomes) {
      const std::string word(trace::word(outcome));
      // kNote stands for free text and has no word to compare; the check after the loop lets a row
      // that lists it accept whatever follows the name.
      if (outcome == trace::Outcome::kNote) continue;
      matched = matched || rest == word || rest.starts_with(word + ": ");
    }
    const bool may_be_note =
        std::ranges::find(row->outcomes, trace::Outcome::kNote) != row->outcomes.end();
    EXPECT_TRUE(matched || may_be_note);
  }
  EXPECT_GT(lines, 10);
  EXPECT_THAT(last, ::testing::EndsWith(" trace end: 0 event(s) dropped"));
}

// The Response without its timing, which differs from run to run.
nlohmann::json withoutTiming(nlohmann::json response) {
  // The parameter is a copy, so the caller's Response keeps the field. Erasing an absent key does
  // nothing.
  response.erase("elapsed_ms");
  return response;
}

TEST(Trace, RecordsTheRunAndNothingSecretWithoutChangingTheResponse) {
  MtlsSetup setup;
  TlsServerProcess server;
  // The answer plants two markers the trace must not hold, a header value and the body.
  // Content-Length is the size of "body-secret-5d2e", 16 bytes, which the expected "body 16 bytes"
  // line repeats.
  const std::string answer =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Session: header-value-8c1f\r\n"
      "Content-Length: 16\r\n\r\nbody-secret-5d2e";
  // Four connections, one for each of the four bridge runs below; another run needs a higher
  // number here. The one renegotiation gives the trace its "asked to renegotiate" line.
  ASSERT_TRUE(server.start(
      bareServerArgs(setup, "127.0.0.81",
                     requiring(setup, {"--connections", "4", "--renegotiate", "1", "--response",
                                       server.writeFile("answer.http", answer)}))))
      << server.output();
  // The query "token=query-secret-77" is 6 + 15 = 21 bytes, the figure the trace gives in its
  // place, so a change here changes the expected request line too.
  const std::string op =
      setup.operation({.url = "https://127.0.0.81/ws/status?token=query-secret-77",
                       .headers = {{"X-Request", "request-value-3b9a"}}});

  const BridgeRunResult plain = setup.run(op, {{"VARLOW_A3_TRACE", std::nullopt}});
  const std::filesystem::path file = setup.directory() / "trace.log";
  const BridgeRunResult traced = setup.run(op, {{"VARLOW_A3_TRACE", file.string()}});
  const BridgeRunResult to_stderr = setup.run(op, {{"VARLOW_A3_TRACE", "-"}});
  const BridgeRunResult unwritable = setup.run(
      op, {{"VARLOW_A3_TRACE", (setup.directory() / "no-such-folder" / "t.log").string()}});

  // The baseline itself must be a success; otherwise four runs failing in the same way would
  // compare equal.
  const nlohmann::json expected = withoutTiming(parseResponse(plain.out));
  ASSERT_EQ(expected.value("ok", false), true) << plain.out;
  for (const BridgeRunResult* run : {&plain, &traced, &to_stderr, &unwritable}) {
    EXPECT_EQ(run->exitStatus, 0);
    EXPECT_EQ(withoutTiming(parseResponse(run->out)), expected) << run->out;
  }
  // Without the setting, and with a file that cannot be opened, not a byte on standard error.
  EXPECT_EQ(plain.err, "");
  EXPECT_EQ(unwritable.err, "");
  EXPECT_EQ(traced.err, "");

  const std::string trace = readFile(file);
  EXPECT_EQ(to_stderr.err.size() > 0, true);
  for (const std::string& text : {trace, to_stderr.err}) {
    // The texts stop short of what varies between runs, such as the durations after " in ", and
    // those that end in a newline also fix the end of the line. Their order in the trace is not
    // checked.
    for (const char* line :
         {" start varlow-a3-bridge ",
          " step begin: read_operation\n",
          " step ok: open_token in ",
          " module \"",
          " slot ",
          " mechanisms CKM_RSA_PKCS signs, CKM_RSA_PKCS_PSS signs\n",
          " certificate subject \"CN=Empresa E2E\" issuer \"CN=Client Issuing,O=Varlow E2E\"",
          " thumbprint ",
          " chain 1 subject \"CN=Client Issuing,O=Varlow E2E\"",
          " sign ok: RSA PKCS#1 v1.5 SHA-256 on key 0e2e in ",
          " sign ok: RSA-PSS SHA-256 on key 0e2e",
          " connect ok: 127.0.0.81:443 in ",
          " handshake sent: ClientHello (",
          " server_certificate 0 subject \"CN=e2e server\"",
          " verify ok\n",
          " certificate_request types rsa_sign",
          "CA names \"CN=Client Root,O=Varlow E2E\"\n",
          " client_certificate sent: 2 certificate(s), CertificateVerify with rsa_pss_rsae_sha",
          " handshake sent: CertificateVerify (",
          " tls TLSv1.2 ECDHE-RSA-",
          " renegotiation the server asked to renegotiate: a full handshake\n",
          " request GET https://127.0.0.81/ws/status (query of 21 bytes left out): head ",
          " status 200\n",
          " headers 3 fields: Content-Type, X-Session, Content-Length\n",
          " response ok: status 200, body 16 bytes\n"}) {
      EXPECT_THAT(text, HasSubstr(line));
    }
    expectEveryLineInTheTable(text);
    // Never the PIN, a header value of either side, the body or the query, in any form.
    for (const std::string& secret :
         {setup.pin(), std::string("header-value-8c1f"), std::string("request-value-3b9a"),
          std::string("body-secret-5d2e"), std::string("query-secret-77")}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
  }
}

// The trace can never hold the run or change its Response: a FIFO nobody reads (or a link to
// one) is no trace file, and a standard error that takes nothing loses the trace, not the line.
TEST(Trace, NeverHoldsTheRun) {
  // No server is started for this address, so the run fails at stage tls_probe, and the traced
  // runs must repeat that failing Response. Asserting the stage keeps an earlier failure from
  // serving as the baseline.
  MtlsSetup setup;
  const std::string op = setup.operation({.url = "https://127.0.0.98/ws?token=query-secret-41"});
  const BridgeRunResult plain = setup.run(op, {{"VARLOW_A3_TRACE", std::nullopt}});
  const nlohmann::json expected = withoutTiming(parseResponse(plain.out));
  ASSERT_EQ(expected.value("stage", ""), "tls_probe") << plain.out;

  struct Case {
    std::string name;
    std::string trace;
    bool fullStderr;
  };
  std::vector<Case> cases = {{"standard error a full pipe nobody reads", "-", true}};
#ifdef _WIN32
  // A pipe with a free instance that nobody ever reads.
  const std::string pipe = "\\\\.\\pipe\\varlow-trace-" + std::to_string(GetCurrentProcessId());
  // Inbound means that the client writes and this process reads, which it never does. The process
  // ID in the name keeps test processes running side by side from meeting on one pipe.
  HANDLE server = CreateNamedPipeA(pipe.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 4,
                                   0, 0, 0, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  cases.push_back({"a named pipe nobody reads", pipe, false});
#else
  const std::filesystem::path fifo = setup.directory() / "trace.fifo";
  // Opening a FIFO for writing normally blocks until a reader opens it, so a bridge that opened
  // this path plainly would hang here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The link catches a check that looks at the path itself instead of what it leads to.
  std::filesystem::create_symlink(fifo, setup.directory() / "trace-link");
  cases.push_back({"a FIFO nobody reads", fifo.string(), false});
  cases.push_back({"a link to that FIFO", (setup.directory() / "trace-link").string(), false});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeRunOptions options = setup.runOptions(op, {{"VARLOW_A3_TRACE", c.trace}});
    options.stderrFullPipe = c.fullStderr;
    const BridgeRunResult run = runBridgeProcess(options);
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(std::ranges::count(run.out, '\n'), 1) << run.out;
    EXPECT_EQ(withoutTiming(parseResponse(run.out)), expected) << run.out;
  }
#ifdef _WIN32
  // The handle stays open until the cases have run; closed earlier, the name would be gone and the
  // case would meet a missing file instead of a silent pipe.
  CloseHandle(server);
#endif
}

// The handshakes an integrator has to explain: each failing one says why in the trace.
TEST(Trace, SaysWhyAHandshakeFailed) {
  MtlsSetup setup;
  // A subject that would break the line and reverse what follows, were it written raw.
  const std::string stranger =
      setup.otherServerCertificate("stranger.pem", "IP:127.0.0.84", false,
                                   "line\xe2\x80\xa8para\xe2\x80\xa9\xe2\x80\xaemoc.live");
  struct Case {
    const char* name;
    const char* address;
    std::vector<std::string> server;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"CA names that miss our issuer",
       "127.0.0.82",
       requiring(setup, {"--ca-names", setup.serverCa()}),
       {"client_certificate withheld: the server's CA names include no issuer of our chain "
        "(\"CN=Client Issuing,O=Varlow E2E\", \"CN=Client Root,O=Varlow E2E\")",
        "alert received: fatal handshake failure",
        " handshake failed: tls: handshake with 127.0.0.82:443: "}},
      {"our certificate refused",
       "127.0.0.83",
       {"--verify", "require", "--client-ca", setup.serverCa(), "--ca-names", "none"},
       {"client_certificate sent: 2 certificate(s)", "alert received: fatal ",
        " handshake failed: tls: handshake with 127.0.0.83:443: "}},
      {"an untrusted server",
       "127.0.0.84",
       {"--cert", stranger},
       {" server_certificate 0 subject \"CN=line\\u2028para\\u2029\\u202emoc.live\" ",
        "server_certificate 1 subject \"CN=Nobody's CA,O=Varlow E2E\"", "verify failed: ",
        "alert sent: fatal ", " handshake failed: tls: handshake with 127.0.0.84:443: "}},
      {"nobody listening",
       "127.0.0.98",
       {},
       {" connect failed: attempt: dial tcp 127.0.0.98:443: connect: ",
        " connect failed: dial tcp 127.0.0.98:443: connect: "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsServerProcess server;
    // An empty list means that no server is started here, unlike in the probe's table, where {}
    // still gets a bare server.
    if (!c.server.empty()) {
      ASSERT_TRUE(server.start(bareServerArgs(setup, c.address, c.server))) << server.output();
    }
    const BridgeRunResult run =
        setup.run(setup.operation({.url = "https://" + std::string(c.address) + "/ws"}),
                  {{"VARLOW_A3_TRACE", "-"}});
    EXPECT_EQ(parseResponse(run.out).value("stage", ""), "tls_probe") << run.out;
    for (const std::string& line : c.lines) EXPECT_THAT(run.err, HasSubstr(line));
    expectEveryLineInTheTable(run.err);
    EXPECT_THAT(run.err, HasSubstr(" response failed: at stage tls_probe\n"));
  }
}

// The probe: one login, the proof, the "test" request's handshake and GET, and a verdict.
TEST(Probe, GivesOneVerdictPerKindOfServer) {
  MtlsSetup setup;
  const std::string stranger = setup.otherServerCertificate("stranger.pem", "IP:127.0.0.95", false);
  const std::string elsewhere = setup.otherServerCertificate("elsewhere.pem", "IP:127.0.0.1");
  // The addresses the setup's server certificate names are all taken by other tests.
  const std::string beyond = setup.otherServerCertificate("beyond.pem", "IP:127.0.0.110");
  const std::string twice = setup.otherServerCertificate("twice.pem", "IP:127.0.0.174");
  struct Case {
    const char* name;
    const char* address;
    std::vector<std::string> server;
    const char* verdict;
    std::string text;
    int exitStatus;
  };
  // The verdict and the exit status are separate results. "withheld" ends in 1 where the server
  // requires a certificate, but in 0 where it is optional and status 200 still arrives. A refused
  // second renegotiation gives 1 although the server was reached. In the schemes case rsa_sign
  // stays allowed, so the ECDSA scheme is the one obstacle.
  const Case cases[] = {
      {"reached", "127.0.0.87", requiring(setup), "answered",
       "reached and answered with status 200 after a handshake with our certificate", 0},
      {"not asked",
       "127.0.0.88",
       {},
       "not_asked",
       "certificate not asked for; the server answered with status 200",
       0},
      {"withheld: CA names", "127.0.0.89", requiring(setup, {"--ca-names", setup.serverCa()}),
       "withheld",
       "certificate asked for but withheld because the server's CA names include no issuer of "
       "our chain",
       1},
      {"withheld: schemes",
       "127.0.0.94",
       {"--verify", "optional", "--client-ca", setup.clientRoot(), "--client-sigalgs",
        "ecdsa_secp256r1_sha256", "--client-cert-types", "rsa_sign"},
       "withheld",
       "certificate asked for but withheld because none of the server's signature schemes is "
       "one our key can sign (an RSA PKCS#1 v1.5 or PSS scheme with SHA-256, SHA-384 or "
       "SHA-512 for a 2048-bit key); the server answered with status 200",
       0},
      {"untrusted server",
       "127.0.0.95",
       {"--cert", stranger},
       "untrusted",
       "server not trusted because ",
       1},
      {"wrong host",
       "127.0.0.96",
       {"--cert", elsewhere},
       "untrusted",
       "server not trusted because ",
       1},
      {"refused certificate",
       "127.0.0.110",
       {"--cert", beyond, "--verify", "require", "--client-ca", setup.serverCa(), "--ca-names",
        "none"},
       "refused",
       "server refused our certificate: it sent the alert fatal ",
       1},
      {"a second renegotiation: reached all the same",
       "127.0.0.174",
       {"--cert", twice, "--verify", "require", "--client-ca", setup.clientRoot(), "--renegotiate",
        "2"},
       "renegotiation_refused",
       "reached, but the server asked to renegotiate a second time, which the bridge refuses",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsServerProcess server;
    ASSERT_TRUE(server.start(bareServerArgs(setup, c.address, c.server))) << server.output();
    // One setup serves the whole table, so its login count carries over from case to case and the
    // check below is on the difference.
    const std::size_t logins = setup.shim().count("C_Login");
    const BridgeRunResult run =
        setup.inspect({"--json", "--pin-stdin", "--thumbprint", setup.thumbprint(), "--probe",
                       "https://" + std::string(c.address) + "/ws?wsdl"},
                      setup.pin() + "\n");
    EXPECT_EQ(run.exitStatus, c.exitStatus) << run.out << run.err;
    const nlohmann::json report = parseResponse(run.out);
    ASSERT_TRUE(report.contains("probe")) << run.out;
    const nlohmann::json& probe = report["probe"];
    // The report drops "?wsdl", while the request line checked further down still has it: the
    // query is sent to the server and left out of what is shown.
    EXPECT_EQ(probe.value("url", ""), "https://" + std::string(c.address) + "/ws");
    EXPECT_EQ(probe.value("verdict", ""), c.verdict) << run.out;
    EXPECT_THAT(probe.value("verdict_text", ""), HasSubstr(c.text)) << run.out;
    if (c.exitStatus != 0) {
      EXPECT_EQ(report.value("stage", ""), "tls_probe") << run.out;
    }
    // Only a GET went out, and the PIN reached the token once.
    EXPECT_EQ(setup.shim().count("C_Login"), logins + 1) << setup.shim().text();
    // A handshake that fails delivers no request, so the request line is checked just where one
    // arrived.
    if (server.waitForConnection(1) && !server.request(1).empty()) {
      EXPECT_THAT(server.request(1), ::testing::StartsWith("GET /ws?wsdl HTTP/1.1\r\n"));
    }
    EXPECT_EQ(run.out.find(setup.pin()), std::string::npos);
  }
}

// The URL's query appears nowhere in the report: not in its events, its error or its verdict,
// in either form of the report, whether the server was reached or not.
TEST(Probe, NeverShowsTheQuery) {
  MtlsSetup setup;
  // An address of its own: the setup's server certificate names only addresses other tests take.
  const std::string own = setup.otherServerCertificate("own.pem", "IP:127.0.0.121");
  TlsServerProcess server;
  // Two connections, for the JSON and the text run of the reached case; the other case goes to an
  // address with no server. `own` travels through requiring() and keeps bareServerArgs from adding
  // the setup's certificate.
  ASSERT_TRUE(server.start(bareServerArgs(setup, "127.0.0.121",
                                          requiring(setup, {"--cert", own, "--connections", "2"}))))
      << server.output();
  struct Case {
    const char* name;
    std::string url;
    std::string verdictText;
  };
  const Case cases[] = {
      {"reached", "https://127.0.0.121/ws?token=query-secret-53",
       "reached and answered with status 200 after a handshake with our certificate"},
      {"not reached", "https://127.0.0.98/ws?token=query-secret-53",
       "not reached: Get \"https://127.0.0.98/ws (query of 21 bytes left out)\": dial tcp "
       "127.0.0.98:443: connect: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool json : {true, false}) {
      SCOPED_TRACE(json ? "json" : "text");
      std::vector<std::string> args = {"--pin-stdin", "--thumbprint", setup.thumbprint(), "--probe",
                                       c.url};
      if (json) args.insert(args.begin(), "--json");
      const BridgeRunResult run = setup.inspect(args, setup.pin() + "\n");
      const std::string verdict =
          json ? parseResponse(run.out)["probe"].value("verdict_text", "") : run.out;
      EXPECT_THAT(verdict, HasSubstr(c.verdictText));
      // The search leaves off the number at the end of the marker, so a query cut short there is
      // caught too.
      EXPECT_EQ(run.out.find("query-secret"), std::string::npos) << run.out;
      EXPECT_EQ(run.err.find("query-secret"), std::string::npos) << run.err;
    }
  }
}

TEST(Probe, RefusesWhatTheBridgeRefusesBeforeTouchingTheToken) {
  MtlsSetup setup;
  const BridgeRunResult local =
      setup.inspect({"--pin-stdin", "--probe", "https://localhost/ws"}, setup.pin());
  EXPECT_EQ(local.exitStatus, 1);
  EXPECT_THAT(local.out, HasSubstr("! stage url"));
  EXPECT_THAT(local.out, HasSubstr("Destino local nao permitido"));
  // Zero calls to C_Initialize as well: the URL is refused before the module is even started, so a
  // mistyped address costs no PIN attempt.
  EXPECT_EQ(setup.shim().count("C_Login"), 0u);
  EXPECT_EQ(setup.shim().count("C_Initialize"), 0u);

  const BridgeRunResult port =
      setup.inspect({"--pin-stdin", "--probe", "https://127.0.0.98:8443/"}, setup.pin());
  EXPECT_THAT(port.out, HasSubstr("Porta HTTPS nao permitida"));
  // A usage error has its own exit status, 2, and goes to standard error; a refused URL gives 1
  // and is reported on standard output.
  const BridgeRunResult no_pin = setup.inspect({"--probe", "https://127.0.0.98/"}, "");
  EXPECT_EQ(no_pin.exitStatus, 2);
  EXPECT_THAT(no_pin.err, HasSubstr("--probe needs --pin-stdin"));
}

}  // namespace
}  // namespace varlow::testing
