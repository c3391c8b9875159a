/*
 * Feeds judgeProbe hand-made event lists and checks both the verdict and its sentence, with no
 * network or token involved. Each case combines a few shared events with its own and a status,
 * where 0 stands for no answer.
 */
#include "tokenreport/probe.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varlow::tokenreport {
namespace {

TEST(JudgeProbe, TheFirstExplanationThatAppliesWins) {
  // Names and prefixes are written out rather than taken from trace::name, so a change to the
  // trace's wording that judgeProbe depends on shows up here.
  const ProbeEvent tls{"tls", "TLSv1.2 ECDHE-RSA-AES128-GCM-SHA256"};
  const ProbeEvent asked{"certificate_request", "types rsa_sign; schemes rsa_pkcs1_sha256"};
  const ProbeEvent sent{"client_certificate", "sent: 2 certificate(s)"};
  const ProbeEvent failed{"handshake", "failed: tls: handshake with 203.0.113.7:443: x"};
  struct Case {
    const char* name;
    std::vector<ProbeEvent> events;
    int status;
    const char* verdict;
    std::string text;
  };
  // Several cases satisfy more than one explanation. "our signature failed" has the sent
  // certificate and failed handshake of a refusal, but the ": failed: " in its sign event moves it
  // on to "failed".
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
       {asked, {"client_certificate", "withheld: the CA names differ"}, tls},
       400,
       "withheld",
       "certificate asked for but withheld because the CA names differ; the server answered "
       "with status 400"},
      {"refused with an alert",
       {asked, sent, {"alert", "received fatal unknown CA"}, failed},
       0,
       "refused",
       "server refused our certificate: it sent the alert fatal unknown CA after our certificate"},
      {"our signature failed",
       {asked,
        sent,
        {"sign",
         "RSA-PSS SHA-256 on key 01 in 2 ms: failed: "
         "CKR_DEVICE_ERROR"},
        failed},
       0,
       "failed",
       "not reached: boom"},
      {"untrusted before all else",
       {{"verify", "failed: certificate has expired"}, failed},
       0,
       "untrusted",
       "server not trusted because certificate has expired"},
      {"nothing",
       {{"connect", "failed: dial tcp 203.0.113.7:443: connect: refused"}},
       0,
       "failed",
       "not reached: boom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeFacts facts;
    facts.events = c.events;
    facts.status = c.status;
    // Mirrors probeServer, which sets either a status or an error. "boom" may appear only in the
    // "failed" text, so the refused and untrusted cases also show that the error is left out
    // there.
    if (!c.status) facts.error = "boom";
    judgeProbe(facts);
    EXPECT_EQ(facts.verdict, c.verdict);
    EXPECT_EQ(facts.verdictText, c.text);
  }
}

}  // namespace
}  // namespace varlow::tokenreport
