/*
 * Checks how a run ends by comparing the exact bytes it prints, not separate members of the
 * Response. The frame tests hand executeRun a lambda that registers release steps and then sets an
 * outcome, throws or does neither; a string sink collects the printed line, and local flags
 * captured by reference show which releases ran. One of them does this with a real TLS handshake
 * against a local server, so the exception has to cross OpenSSL's frames first. The remaining
 * tests turn hand-built Errors into Responses and need neither a run nor a connection.
 */
#include "bridge/run.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/trace.hpp"
#include "support/software_signer.hpp"
#include "support/test_pki.hpp"
#include "support/tls_endpoints.hpp"
#include "transport/client_credential.hpp"
#include "transport/tls_connection.hpp"
#include "transport/token_key_provider.hpp"

namespace varlow {
namespace {

class StringSink : public ByteSink {
 public:
  void write(std::string_view bytes) override { text.append(bytes); }
  std::string text;
};

// There is no "code" member because failureResponse leaves Code empty and the encoder omits empty
// members. The line feed at the end is added by emitResponse, after the encoded record.
constexpr std::string_view kInternalLine =
    "{\"ok\":false,\"stage\":\"internal\",\"error\":\"Falha interna inesperada no transportador "
    "PKCS11\"}\n";

TEST(ExecuteRun, CleanupRunsLastFirstAndTheOutcomeIsPrintedOnce) {
  std::vector<std::string> order;
  StringSink out;
  executeRun(
      [&](Response& response, CleanupStack& cleanup) {
        cleanup.push([&] { order.push_back("deadline"); });
        cleanup.push([&] { order.push_back("wipePIN"); });
        cleanup.push([&] { order.push_back("close client"); });
        // Replacing the whole Response also moves Stage off "initializing"; were it left there,
        // executeRun would print the internal line instead.
        response = failureResponse(stage::kPin, message::kPinInvalid);
      },
      out);
  EXPECT_EQ(order, (std::vector<std::string>{"close client", "wipePIN", "deadline"}));
  EXPECT_EQ(out.text,
            "{\"ok\":false,\"stage\":\"pin\",\"error\":\"PIN invalido; nao foi enviada tentativa "
            "ao token\"}\n");
}

TEST(ExecuteRun, FaultsAnywhereBecomeTheInternalResponse) {
  struct Case {
    const char* name;
    bool throwInStage;
    bool throwInCleanup;
    // When false, the Response keeps its starting stage. In the last case that alone, with nothing
    // thrown, must give the internal line.
    bool setOutcome;
  };
  const Case kCases[] = {
      {"stage throws after registering clean-up", true, false, false},
      {"clean-up throws after a success", false, true, true},
      {"both throw", true, true, true},
      {"stage returns without an outcome", false, false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    bool later_step_ran = false;
    bool earlier_step_ran = false;
    StringSink out;
    executeRun(
        [&](Response& response, CleanupStack& cleanup) {
          // The throwing step sits between the two flag steps. Unwinding goes backwards, so
          // later_step_ran is set before the throw and earlier_step_ran only if unwinding carries
          // on after it.
          cleanup.push([&] { earlier_step_ran = true; });
          cleanup.push([&] {
            if (c.throwInCleanup) throw std::runtime_error("closing the client failed");
          });
          cleanup.push([&] { later_step_ran = true; });
          if (c.setOutcome) {
            // A success with extra members set, so that anything surviving the switch to the
            // internal Response would show up in the compared line.
            response = successResponse();
            response.StatusCode = 200;
            response.MatchedPrivateKey = true;
          }
          if (c.throwInStage) throw std::logic_error("unexpected");
        },
        out);
    EXPECT_EQ(out.text, kInternalLine);
    // A fault never skips the release of what was acquired.
    EXPECT_TRUE(later_step_ran);
    EXPECT_TRUE(earlier_step_ran);
  }
}

// A sink that throws at the first message the server sends, inside OpenSSL's message callback.
class ThrowingSink : public trace::Sink {
 public:
  void write(std::chrono::nanoseconds, trace::Name name, trace::Outcome outcome,
             std::string_view text) override {
    // The three conditions together pick out the ServerHello as the client receives it, so the
    // fault comes while the handshake is still under way.
    if (name == trace::name::kHandshake && outcome == trace::Outcome::kReceived &&
        text.starts_with("ServerHello")) {
      throw std::runtime_error("trace sink fault");
    }
  }
};

// A fault inside a function OpenSSL called (the signer behind the client key, a trace sink
// behind the message callback) fails the OpenSSL call and comes out of it as the exception it
// was, so the run ends "internal" with every release done. Had it unwound through OpenSSL's
// frames instead, what they hold would leak, which the sanitizer build reports.
TEST(ExecuteRun, FaultsInsideOpenSslCallbacksEndAsInternal) {
  // A key number has to stand for the same key throughout: 30 is the CA's and signs the server
  // certificate, 31 is in that certificate and in the server's context, 32 is in the client
  // certificate and behind the signer.
  const testpki::Name ca_name = {{"CN", "Fault CA"}};
  const X509Ptr ca = testpki::parse(
      testpki::makeCertificate({.subject = ca_name, .key = testpki::rsaKey(30, 2048), .ca = true}));
  const X509Ptr server_cert =
      testpki::parse(testpki::makeCertificate({.subject = {{"CN", "server"}},
                                               .issuer = ca_name,
                                               .key = testpki::rsaKey(31, 2048),
                                               .signingKey = testpki::rsaKey(30, 2048),
                                               .ca = false,
                                               .subjectAltName = "IP:127.0.0.140"}));
  const X509Ptr client_cert = testpki::parse(testpki::makeCertificate(
      {.subject = {{"CN", "client"}}, .key = testpki::rsaKey(32, 2048), .ca = false}));
  const SslCtxPtr server = test::serverContext(server_cert.get(), testpki::rsaKey(31, 2048));
  // Without this request the client would have nothing to sign in the handshake, and the throwing
  // signer would never be reached.
  ASSERT_TRUE(test::askForClientCertificate(server.get(), "rsa_pss_rsae_sha256", {}, true));
  const auto serve = [](SSL* ssl, test::TestSocket) {
    // In the fault cases the client abandons the handshake, so a failed accept is expected here
    // and is not reported.
    if (SSL_accept(ssl) == 1) SSL_write(ssl, "pong", 4);
    ERR_clear_error();
  };

  struct Case {
    const char* name;
    bool throwingSigner;
    bool throwingSink;
    const char* what;
  };
  const Case kCases[] = {
      {"a signer that throws", true, false, "signer fault"},
      {"a trace sink that throws", false, true, "trace sink fault"},
      {"neither: the connection works", false, false, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::SoftwareSigner signer(testpki::rsaKey(32, 2048));
    if (c.throwingSigner) signer.throwWith = "signer fault";
    auto key = makeSignerKey(signer);
    ASSERT_TRUE(key) << key.error().text;
    // The credential holds raw pointers, so client_cert and key must stay alive while it is in
    // use.
    const ClientCredential credential{{client_cert.get()}, key->get()};
    auto client = test::clientContext(ca.get(), &credential);
    ASSERT_TRUE(client) << client.error().text;
    ThrowingSink sink;
    // Declared after the sink, so that it is destroyed first and tracing never refers to a sink
    // that is gone.
    std::optional<trace::Installed> tracing;
    if (c.throwingSink) tracing.emplace(sink);

    test::OneConnectionServer peer("127.0.0.140", server.get(), serve);
    bool released = false;
    std::string caught;
    StringSink out;
    executeRun(
        [&](Response& response, CleanupStack& cleanup) {
          cleanup.push([&] { released = true; });
          try {
            auto connection = TlsConnection::open(client->get(), "127.0.0.140", "443",
                                                  Deadline::after(std::chrono::seconds(5)));
            // A failed assertion returns from this lambda only. The Response then still says
            // "initializing", and the checks after the run fail as well.
            ASSERT_TRUE(connection) << connection.error().text;
            response = successResponse();
          } catch (const std::runtime_error& e) {
            // The text is kept because the internal line alone proves little: a run that merely
            // ended without an outcome prints the same one. The rethrow lets executeRun see the
            // fault itself.
            caught = e.what();
            throw;
          }
        },
        out);
    tracing.reset();
    EXPECT_EQ(caught, c.what);
    EXPECT_EQ(out.text, *c.what ? std::string(kInternalLine) : "{\"ok\":true}\n");
    EXPECT_TRUE(released);
    // OpenSSL's error queue belongs to the thread, so an entry left behind could be taken for the
    // failure of a later, unrelated call.
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
}

// A step's error as its Response: the code it carries (or the stage's kind when it carries
// none), how much was sent on "fiscal_uncertain" only, and the text through safeErr.
TEST(ErrorResponse, CodeAndRequestSentByStage) {
  struct Case {
    const char* name;
    std::string_view stage;
    Error error;
    std::string line;
  };
  // The preflight case carries RequestSent::kNone and still expects no "request_sent", since only
  // the fiscal stage copies it. The last case leaves it unset and gets "partial" from the
  // fallback.
  const Case cases[] = {
      {"a token error with its code", stage::kCertificates,
       Error{"pkcs11: login: CKR_PIN_LOCKED", 0xa4, ErrorCode::kPinLocked},
       R"({"ok":false,"stage":"certificates","error":"pkcs11: login: CKR_PIN_LOCKED",)"
       R"("code":"pin_locked"})"},
      {"a token error without one", stage::kOpenModule, Error{"x", std::nullopt},
       R"({"ok":false,"stage":"open_module","error":"x","code":"token_error"})"},
      {"a request error without one", stage::kTlsProbe, Error{"x", std::nullopt},
       R"({"ok":false,"stage":"tls_probe","error":"x","code":"tls_failed"})"},
      {"a preflight says nothing of what was sent", stage::kTlsPreflight,
       Error{"x", std::nullopt, ErrorCode::kTlsRefused, RequestSent::kNone},
       R"({"ok":false,"stage":"tls_preflight","error":"x","code":"tls_refused"})"},
      {"an uncertain fiscal request does", stage::kFiscalUncertain,
       Error{"x", std::nullopt, ErrorCode::kResponseIncomplete, RequestSent::kWhole},
       R"({"ok":false,"stage":"fiscal_uncertain","error":"x","code":"response_incomplete",)"
       R"("request_sent":"whole"})"},
      {"and counts what it cannot tell as part of it", stage::kFiscalUncertain,
       Error{"x", std::nullopt, ErrorCode::kConnectionLost},
       R"({"ok":false,"stage":"fiscal_uncertain","error":"x","code":"connection_lost",)"
       R"("request_sent":"partial"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The expected lines have no line feed: that belongs to emitResponse, which is not involved
    // here.
    EXPECT_EQ(encodeResponseToString(errorResponse(c.stage, c.error)), c.line);
  }
  // The text is cut as ever.
  EXPECT_EQ(errorResponse(stage::kPrivateKey, Error{std::string(700, 'a'), std::nullopt}).Error,
            std::string(600, 'a'));
}

TEST(SafeErr, CutsAtSixHundredBytes) {
  EXPECT_EQ(safeErr(std::nullopt), "");
  // Exactly 600 bytes is still within the limit and comes back whole; at 601 the last byte goes.
  EXPECT_EQ(safeErr(Error{std::string(600, 'a'), std::nullopt}), std::string(600, 'a'));
  EXPECT_EQ(safeErr(Error{std::string(601, 'a'), std::nullopt}), std::string(600, 'a'));

  // A two-byte character on bytes 600 and 601 is cut after its first byte, which the encoder
  // prints as one U+FFFD at the end of "error".
  std::string text = std::string(599, 'a') + "\xC3\xA9";
  // The text is 599 + 2 = 601 bytes, so the cut leaves 599 letters and a lone 0xC3. U+FFFD takes
  // three bytes, so the printed text has 602: the limit holds for Error, not for its encoded form.
  Response r = failureResponse(stage::kCertificates, safeErr(Error{text, std::nullopt}));
  StringSink out;
  emitResponse(r, out);
  EXPECT_EQ(out.text, "{\"ok\":false,\"stage\":\"certificates\",\"error\":\"" +
                          std::string(599, 'a') + "\xEF\xBF\xBD\"}\n");
}

}  // namespace
}  // namespace varlow
