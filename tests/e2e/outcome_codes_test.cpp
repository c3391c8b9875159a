// The real binary against the scripted server, one row per cause a request can fail with: the
// Response's stage, its code and, for a fiscal request, how much of the request went out. The
// causes on the token's side have their rows beside the token stages; the two time limits, the
// body limit and a write cut short have theirs beside the HTTP edges.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "mtls_fixture.hpp"
#include "support/tls_server_process.hpp"

namespace varlow::testing {
namespace {

// An address of this test's own, outside the range the fixture's server certificate names, so
// the server presents a certificate made here for it.
constexpr const char* kAddress = "127.0.0.171";

struct Row {
  const char* name;
  // The server's options after the address, the certificate and the key; nullopt: nothing
  // listens.
  std::optional<std::vector<std::string>> server;
  OperationSpec operation;
  std::string moduleFaults;  // the test module's directives
  // The whole error, and the members that matter with it.
  std::string error;
  std::string stage;
  std::string code;
  std::string sent;  // "" for a stage that carries none
  // The certificate the server presents: the one for kAddress when empty, else one made for
  // this subjectAltName, by an authority the bridge does not trust when `untrusted`.
  std::string serverName = "";
  bool untrusted = false;
  // The error only begins with `error`: the rest is the system's own words.
  bool prefix = false;
};

OperationSpec fiscalGet(const std::string& url) {
  return {.mode = "fiscal", .url = url, .method = "GET", .timeoutSeconds = 10};
}

TEST(OutcomeCodes, EachCauseOfAFailedRequest) {
  const std::string address = kAddress;
  const std::string url = "https://" + address + "/ws";
  const std::string get = "Get \"" + url + "\": ";
  const std::string handshake = get + "tls: handshake with " + address + ":443: ";
  const std::vector<Row> rows = {
      {"nothing listens", std::nullopt, fiscalGet(url), "",
       get + "dial tcp " + address + ":443: connect: Connection refused", "fiscal_uncertain",
       "connect_failed", "none"},
      {"a name that does not resolve", std::nullopt, fiscalGet("https://nohost.invalid/ws"), "",
       "Get \"https://nohost.invalid/ws\": dial tcp: lookup nohost.invalid port 443: ",
       "fiscal_uncertain", "dns_failed", "none", "", false,
       /*prefix=*/true},
      {"a server that speaks TLS 1.3 only",
       std::vector<std::string>{"--min-version", "1.3", "--max-version", "1.3"}, fiscalGet(url), "",
       handshake +
           "the server refused the handshake after our ClientHello (no common version, cipher "
           "suite or group): error:0A00042E:SSL routines::tlsv1 alert protocol version",
       "fiscal_uncertain", "tls_refused", "none"},
      {"a server that offers RSA key exchange only",
       std::vector<std::string>{"--ciphers", "AES128-SHA"}, fiscalGet(url), "",
       handshake +
           "the server refused the handshake after our ClientHello (no common version, cipher "
           "suite or group): error:0A000410:SSL routines::sslv3 alert handshake failure",
       "fiscal_uncertain", "tls_refused", "none"},
      {"a server certificate from an authority nobody trusts, in a test run",
       std::vector<std::string>{},
       {.url = url},
       "",
       // Then the verifier's own words: OpenSSL's here (the server sends the authority with
       // its certificate: "self-signed certificate in certificate chain"), the system's on
       // Windows, in the user's language. The code is the same.
       handshake + "certificate verify failed: ",
       "tls_probe",
       "server_untrusted",
       "",
       "IP:" + address,
       /*untrusted=*/true,
       /*prefix=*/true},
      {"a trusted certificate for another address", std::vector<std::string>{}, fiscalGet(url), "",
       handshake + "certificate verify failed: IP address mismatch", "fiscal_uncertain",
       "server_name_mismatch", "none", "IP:127.0.0.172"},
      {"the server's CA names leave our chain out",
       std::vector<std::string>{"--ca-names", "{server-ca}"}, fiscalGet(url), "",
       handshake +
           "the server ended the handshake after our certificate was withheld (the server's CA "
           "names include no issuer of our chain (\"CN=Client Issuing,O=Varlow E2E\", \"CN=Client "
           "Root,O=Varlow E2E\")): error:0A000410:SSL routines::sslv3 alert handshake failure",
       "fiscal_uncertain", "client_certificate_withheld", "none"},
      {"the same before a fiscal POST: the preflight fails, nothing is uncertain",
       std::vector<std::string>{"--ca-names", "{server-ca}"},
       {.mode = "fiscal",
        .url = url,
        .method = "POST",
        .body = "<a/>",
        .contentType = "text/xml",
        .timeoutSeconds = 10},
       "",
       handshake +
           "the server ended the handshake after our certificate was withheld (the server's CA "
           "names include no issuer of our chain (\"CN=Client Issuing,O=Varlow E2E\", \"CN=Client "
           "Root,O=Varlow E2E\")): error:0A000410:SSL routines::sslv3 alert handshake failure",
       "tls_preflight",
       "client_certificate_withheld",
       ""},
      {"a server that verifies our certificate against another root",
       std::vector<std::string>{"--client-ca", "{server-ca}", "--ca-names", "none"}, fiscalGet(url),
       "",
       handshake + "the server refused our certificate: error:0A000418:SSL routines::tlsv1 alert "
                   "unknown ca",
       "fiscal_uncertain", "client_certificate_refused", "none"},
      {"the token refuses the handshake's signature", std::vector<std::string>{}, fiscalGet(url),
       "fail C_Sign 2 CKR_FUNCTION_FAILED\n",
       handshake + "signing with the client key failed: CKR_FUNCTION_FAILED", "fiscal_uncertain",
       "token_signature_failed", "none"},
      {"a second renegotiation", std::vector<std::string>{"--renegotiate", "2"}, fiscalGet(url), "",
       get + "tls: read from " + address + ":443: the server asked to renegotiate a second time",
       "fiscal_uncertain", "renegotiation_refused", "whole"},
      {"an answer that is not HTTP", std::vector<std::string>{"--response", "{not-http}"},
       fiscalGet(url), "", get + "malformed HTTP response \"SSH-2.0-OpenSSH_9.2\"",
       "fiscal_uncertain", "response_malformed", "whole"},
      {"the connection closes before an answer", std::vector<std::string>{"--close-after", "0"},
       fiscalGet(url), "", get + "server closed the connection before sending a response",
       "fiscal_uncertain", "response_incomplete", "whole"},
      {"a redirect to a Location that is no URL",
       std::vector<std::string>{"--status", "302", "--header", "Location: https://a b/"},
       fiscalGet(url), "",
       get + "failed to parse Location header: URL has a character its host cannot hold",
       "fiscal_uncertain", "redirect_unusable", "whole"},
      {"a SOAPAction with a line feed is refused before anything is sent",
       std::vector<std::string>{},
       {.mode = "fiscal",
        .url = url,
        .method = "GET",
        .soapAction = "urn:a\nb",
        .timeoutSeconds = 10},
       "",
       get + "net/http: invalid header field value for \"Soapaction\"",
       "fiscal_uncertain",
       "request_header_invalid",
       "none"},
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MtlsSetup setup(row.moduleFaults);
    TlsServerProcess server;
    std::string certificate = setup.otherServerCertificate("own.pem", "IP:" + address);
    if (!row.serverName.empty()) {
      certificate = setup.otherServerCertificate("named.pem", row.serverName, !row.untrusted);
    }
    if (row.server) {
      std::vector<std::string> args = {"--listen",      address + ":443",
                                       "--cert",        certificate,
                                       "--key",         setup.serverKey(),
                                       "--verify",      "require",
                                       "--client-ca",   setup.clientRoot(),
                                       "--max-version", "1.2",
                                       "--connections", "2"};
      for (std::string option : *row.server) {
        if (option == "{server-ca}") option = setup.serverCa();
        if (option == "{not-http}") {
          option = server.writeFile("answer.txt", "SSH-2.0-OpenSSH_9.2\r\n\r\n");
        }
        args.push_back(option);
      }
      // Later options win: the TLS 1.3 row's maximum replaces the default one.
      ASSERT_TRUE(server.start(args)) << server.output();
    }

    const BridgeRunResult run = setup.run(setup.operation(row.operation));
    EXPECT_EQ(run.exitStatus, 0);
    const nlohmann::json response = parseResponse(run.out);
    EXPECT_EQ(response.value("ok", true), false) << run.out;
    EXPECT_EQ(response.value("stage", ""), row.stage) << run.out;
    const std::string error = response.value("error", "");
    if (row.prefix) {
      EXPECT_TRUE(error.starts_with(row.error)) << error;
    } else {
      EXPECT_EQ(error, row.error);
    }
    EXPECT_EQ(response.value("code", ""), row.code) << run.out;
    EXPECT_EQ(response.value("request_sent", ""), row.sent) << run.out;
    // The key was proven before every request; the preflight's failure comes before the
    // request that would say so.
    EXPECT_EQ(response.value("matched_private_key", false), row.stage != "tls_preflight");
  }
}

}  // namespace
}  // namespace varlow::testing
