/*
 * Sends one GET to the server through the bridge's own client while recording the trace events of
 * the run, then turns those events into a single verdict with a line of text. probeServer fills a
 * ProbeFacts with the URL, the events and either a status or an error, and judgeProbe reads that
 * record back. The judging touches no network and needs just the filled record, so it can run on
 * made-up events. The URL's query is kept out of the recorded URL and error texts.
 */
#include "tokenreport/probe.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/trace.hpp"
#include "bridge/do_request.hpp"
#include "bridge/run.hpp"
#include "credential/chain.hpp"
#include "transport/http_method.hpp"
#include "transport/mutual_tls_client.hpp"
#include "transport/url.hpp"

namespace varlow::tokenreport {
namespace {

// Keeps every trace event of the probe, in order.
class Collector : public trace::Sink {
 public:
  // Holds a reference, so the vector must outlive the collector; probeServer passes a member of
  // the facts it returns.
  explicit Collector(std::vector<ProbeEvent>& events) : events_(events) {}
  void write(std::chrono::nanoseconds, trace::Name name, trace::Outcome outcome,
             std::string_view text) noexcept override {
    // The function is noexcept, so an exception leaving it would end the program. An event that
    // cannot be stored is dropped and the request goes on.
    try {
      events_.push_back({name, outcome, std::string(text)});
    } catch (...) {
    }
  }

 private:
  std::vector<ProbeEvent>& events_;
};

// The URL as the trace names it: scheme, host and port, path; never the query.
std::string shownUrl(const Url& url) { return url.scheme + "://" + url.hostPort() + url.rawPath; }

// The error's text with the URL's query left out, as the trace leaves it out. The request's
// errors quote the URL as the caller wrote it.
std::string withoutQuery(std::string text, const Url& url) {
  // With an empty query the search text would be a bare "?", and every question mark in the
  // message would be replaced.
  if (!url.hasQuery || url.rawQuery.empty()) return text;
  const std::string query = "?" + url.rawQuery;
  const std::string instead =
      " (query of " + std::to_string(url.rawQuery.size()) + " bytes left out)";
  // The count leaves out the "?": "?a=b" becomes " (query of 3 bytes left out)". The search
  // resumes after the inserted text, so the loop moves forward with every replacement.
  for (std::size_t at = text.find(query); at != std::string::npos;
       at = text.find(query, at + instead.size())) {
    text.replace(at, query.size(), instead);
  }
  return text;
}

// The text of the last event `name` with `outcome`, escaped as the trace shows it.
std::optional<std::string> lastEvent(const ProbeFacts& facts, trace::Name name,
                                     trace::Outcome outcome) {
  // Searched from the end, so the latest event wins when a handshake was repeated. An event with
  // empty text still gives a value, and callers can test the result for presence alone.
  for (auto it = facts.events.rbegin(); it != facts.events.rend(); ++it) {
    if (it->name == name && it->outcome == outcome) return trace::escaped(it->text);
  }
  return std::nullopt;
}

bool hasEvent(const ProbeFacts& facts, trace::Name name) {
  return std::ranges::any_of(facts.events,
                             [&](const ProbeEvent& event) { return event.name == name; });
}

}  // namespace

void judgeProbe(ProbeFacts& facts) {
  using trace::Outcome;
  namespace name = trace::name;
  const auto answered = [&] { return "answered with status " + std::to_string(facts.status); };
  // The order of the branches decides. A withheld certificate can still end in a status, so causes
  // are tested before the plain status; otherwise a 400 after a withheld certificate would read as
  // "answered" with our certificate.
  if (auto refused = lastEvent(facts, name::kVerify, Outcome::kFailed)) {
    facts.verdict = "untrusted";
    facts.verdictText = "server not trusted because " + *refused;
  } else if (auto why = lastEvent(facts, name::kClientCertificate, Outcome::kWithheld)) {
    facts.verdict = "withheld";
    facts.verdictText = "certificate asked for but withheld because " + *why +
                        (facts.status ? "; the server " + answered() : "");
  } else if (lastEvent(facts, name::kHandshake, Outcome::kFailed) &&
             lastEvent(facts, name::kClientCertificate, Outcome::kSent) &&
             // A token signature that failed: then the handshake's end is ours.
             !lastEvent(facts, name::kSign, Outcome::kFailed)) {
    // The alert is optional: a server may just close the connection, and the text then says that
    // it ended the handshake.
    const auto alert = lastEvent(facts, name::kAlert, Outcome::kReceived);
    facts.verdict = "refused";
    facts.verdictText =
        "server refused our certificate: " +
        (alert ? "it sent the alert " + *alert : std::string("it ended the handshake")) +
        " after our certificate";
  } else if (lastEvent(facts, name::kRenegotiation, Outcome::kRefused)) {
    // The server was reached, and renegotiated once: the refusal of the second is ours.
    facts.verdict = "renegotiation_refused";
    facts.verdictText =
        "reached, but the server asked to renegotiate a second time, which the bridge refuses";
  } else if (hasEvent(facts, name::kTls) && !hasEvent(facts, name::kCertificateRequest)) {
    facts.verdict = "not_asked";
    facts.verdictText =
        "certificate not asked for" + (facts.status ? "; the server " + answered() : std::string());
  } else if (facts.status) {
    facts.verdict = "answered";
    facts.verdictText = "reached and " + answered() + " after a handshake with our certificate";
  } else {
    // Reached with no status and no event that explains it, for example when the connection failed
    // or when our own signature did.
    facts.verdict = "failed";
    facts.verdictText = "not reached: " + facts.error.value_or("no answer");
  }
}

ProbeFacts probeServer(const RequestUrl& url, const Selection& selection, TokenSigner& signer) {
  ProbeFacts facts;
  facts.url = shownUrl(url.url);
  {
    // The inner block ends the tracing before the events are judged. Collector and installation
    // are declared ahead of the client, so they are destroyed after it and still record what its
    // teardown reports.
    Collector collector(facts.events);
    trace::Installed tracing(collector);
    const CertificateChain chain = assembleChain(selection.leaf, selection.pool);
    auto client = MutualTlsClient::make(chain, signer, std::chrono::seconds(kProbeSeconds));
    if (!client) {
      // The query is taken out before safeErr gets the text, while the message still holds it as
      // written. The error's rv is carried over unchanged.
      facts.error = safeErr(Error{withoutQuery(client.error().text, url.url), client.error().rv});
    } else {
      Operation op;
      op.Mode = "test";
      op.Method = "GET";
      op.URL = url.text;
      op.TimeoutSeconds = kProbeSeconds;
      // The deadline starts here, after the chain and the client were made, so their time does not
      // count against the request. The method is given in the operation and as an argument, and
      // the two must agree.
      auto answer = doRequest(Deadline::after(std::chrono::seconds(kProbeSeconds)),
                              (*client)->http(), op, HttpMethod::kGet, url);
      if (answer) {
        facts.status = static_cast<int>(answer->StatusCode);
        facts.tlsVersion = answer->TLSVersion;
      } else {
        facts.error = safeErr(Error{withoutQuery(answer.error().text, url.url), answer.error().rv});
      }
    }
  }
  judgeProbe(facts);
  return facts;
}

}  // namespace varlow::tokenreport
