/*
 * Feeds hand-made event lists to judgeProbe and compares the verdict and its exact text, with no
 * server, token or client involved. Each row of the table is one probe: the events in order, the
 * status, and what should come out. Together the rows reach all seven verdicts, and several of
 * them hold evidence for more than one, which pins down the order of the tests in judgeProbe.
 */
#include "tokenreport/probe.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varlow::tokenreport {
namespace {

// A new verdict, or a change in the order of the branches, needs a row here whose events also fit
// a later branch; a row that fits one branch alone would pass in either order.
TEST(JudgeProbe, TheFirstExplanationThatAppliesWins) {
  using trace::Outcome;
  namespace name = trace::name;
  // Shared events of an ordinary handshake. Rows that must not count as a completed handshake
  // leave out `tls`, since its presence without `asked` means "not_asked".
  const ProbeEvent tls{name::kTls, Outcome::kNote, "TLSv1.2 ECDHE-RSA-AES128-GCM-SHA256"};
  const ProbeEvent asked{name::kCertificateRequest, Outcome::kNote,
                         "types rsa_sign; schemes rsa_pkcs1_sha256"};
  const ProbeEvent sent{name::kClientCertificate, Outcome::kSent, "2 certificate(s)"};
  // Together with `sent` this gives "refused", unless a failed kSign event is there too: that row
  // falls through to "failed", because the handshake then ended on our side.
  const ProbeEvent failed{name::kHandshake, Outcome::kFailed,
                          "tls: handshake with 203.0.113.7:443: x"};
  struct Case {
    const char* name;
    std::vector<ProbeEvent> events;
    // 0 stands for no answer, as in ProbeFacts.
    int status;
    const char* verdict;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"answered",
       {asked, sent, tls},
       200,
       "answered",
       "reached and answered with status 200 after a handshake with our certificate"},
      {"not asked",
       {tls},
       404,
       "not_asked",
       "certificate not asked for; the server answered with status 404"},
      {"withheld, answered anyway",
       {asked, {name::kClientCertificate, Outcome::kWithheld, "the CA names differ"}, tls},
       400,
       "withheld",
       "certificate asked for but withheld because the CA names differ; the server answered "
       "with status 400"},
      {"refused with an alert",
       {asked, sent, {name::kAlert, Outcome::kReceived, "fatal unknown CA"}, failed},
       0,
       "refused",
       "server refused our certificate: it sent the alert fatal unknown CA after our certificate"},
      {"our signature failed",
       {asked,
        sent,
        {name::kSign, Outcome::kFailed, "RSA-PSS SHA-256 on key 01 in 2 ms: CKR_DEVICE_ERROR"},
        failed},
       0,
       "failed",
       "not reached: boom"},
      {"reached and renegotiated once, then asked a second time",
       {asked,
        sent,
        tls,
        {name::kRenegotiation, Outcome::kNote, "the server asked to renegotiate: a full handshake"},
        tls,
        {name::kRenegotiation, Outcome::kRefused, "the server asked a second time"},
        {name::kAlert, Outcome::kReceived, "fatal handshake failure"}},
       0,
       "renegotiation_refused",
       "reached, but the server asked to renegotiate a second time, which the bridge refuses"},
      {"untrusted before all else",
       {{name::kVerify, Outcome::kFailed, "certificate has expired"}, failed},
       0,
       "untrusted",
       "server not trusted because certificate has expired"},
      // The words an event's text happens to hold decide nothing; only outcomes do.
      {"a text that reads like a verdict",
       {{name::kVerify, Outcome::kOk, "failed: this text is only words"},
        {name::kClientCertificate, Outcome::kSent, "withheld: so is this"},
        {name::kSign, Outcome::kOk, "RSA-PSS SHA-256 on key 01 in 2 ms: failed: no"},
        {name::kAlert, Outcome::kSent, "fatal internal error"},
        {name::kHandshake, Outcome::kFailed, "tls: x"}},
       0,
       "refused",
       "server refused our certificate: it ended the handshake after our certificate"},
      {"a server's text shown as the trace shows it",
       {{name::kVerify, Outcome::kFailed, "host moc.\xe2\x80\xaelive\nsecond line"}},
       0,
       "untrusted",
       "server not trusted because host moc.\\u202elive\\x0asecond line"},
      {"nothing",
       {{name::kConnect, Outcome::kFailed, "dial tcp 203.0.113.7:443: connect: refused"}},
       0,
       "failed",
       "not reached: boom"},
  };
  // Every row starts from fresh facts, so no verdict or error carries over from the row before.
  for (const Case& c : cases) {
    // Names the row in a failure message, as all rows share the same two expectations.
    SCOPED_TRACE(c.name);
    ProbeFacts facts;
    facts.events = c.events;
    facts.status = c.status;
    // An error is set exactly when there is no status, as probeServer leaves the facts. "boom"
    // shows up in the text of "failed" alone; in the other rows without a status it must not
    // appear.
    if (!c.status) facts.error = "boom";
    judgeProbe(facts);
    EXPECT_EQ(facts.verdict, c.verdict);
    EXPECT_EQ(facts.verdictText, c.text);
  }
}

}  // namespace
}  // namespace varlow::tokenreport
