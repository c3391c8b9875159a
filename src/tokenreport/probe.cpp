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
  explicit Collector(std::vector<ProbeEvent>& events) : events_(events) {}
  void write(std::chrono::nanoseconds, std::string_view name,
             std::string_view text) noexcept override {
    try {
      events_.push_back({std::string(name), std::string(text)});
    } catch (...) {
    }
  }

 private:
  std::vector<ProbeEvent>& events_;
};

// The URL as the trace names it: scheme, host and port, path; never the query.
std::string shownUrl(const Url& url) { return url.scheme + "://" + url.hostPort() + url.rawPath; }

// The text of the last event `name` whose text starts with `prefix`, without the prefix.
std::optional<std::string> lastEvent(const ProbeFacts& facts, std::string_view name,
                                     std::string_view prefix) {
  for (auto it = facts.events.rbegin(); it != facts.events.rend(); ++it) {
    if (it->name == name && it->text.starts_with(prefix)) return it->text.substr(prefix.size());
  }
  return std::nullopt;
}

bool hasEvent(const ProbeFacts& facts, std::string_view name) {
  return lastEvent(facts, name, "").has_value();
}

// A token signature that failed: then the handshake's end is ours, not the server's refusal.
bool signatureFailed(const ProbeFacts& facts) {
  return std::ranges::any_of(facts.events, [](const ProbeEvent& event) {
    return event.name == trace::name::kSign && event.text.find(": failed: ") != std::string::npos;
  });
}

}  // namespace

void judgeProbe(ProbeFacts& facts) {
  const auto answered = [&] { return "answered with status " + std::to_string(facts.status); };
  if (auto refused = lastEvent(facts, trace::name::kVerify, "failed: ")) {
    facts.verdict = "untrusted";
    facts.verdictText = "server not trusted because " + *refused;
  } else if (auto why = lastEvent(facts, trace::name::kClientCertificate, "withheld: ")) {
    facts.verdict = "withheld";
    facts.verdictText = "certificate asked for but withheld because " + *why +
                        (facts.status ? "; the server " + answered() : "");
  } else if (lastEvent(facts, trace::name::kHandshake, "failed: ") &&
             lastEvent(facts, trace::name::kClientCertificate, "sent: ") &&
             !signatureFailed(facts)) {
    const auto alert = lastEvent(facts, trace::name::kAlert, "received ");
    facts.verdict = "refused";
    facts.verdictText =
        "server refused our certificate: " +
        (alert ? "it sent the alert " + *alert : std::string("it ended the handshake")) +
        " after our certificate";
  } else if (hasEvent(facts, trace::name::kTls) &&
             !hasEvent(facts, trace::name::kCertificateRequest)) {
    facts.verdict = "not_asked";
    facts.verdictText =
        "certificate not asked for" + (facts.status ? "; the server " + answered() : std::string());
  } else if (facts.status) {
    facts.verdict = "answered";
    facts.verdictText = "reached and " + answered() + " after a handshake with our certificate";
  } else {
    facts.verdict = "failed";
    facts.verdictText = "not reached: " + facts.error.value_or("no answer");
  }
}

ProbeFacts probeServer(const RequestUrl& url, const Selection& selection, TokenSigner& signer) {
  ProbeFacts facts;
  facts.url = shownUrl(url.url);
  {
    Collector collector(facts.events);
    trace::Installed tracing(collector);
    const CertificateChain chain = assembleChain(selection.leaf, selection.pool);
    auto client = MutualTlsClient::make(chain, signer, std::chrono::seconds(kProbeSeconds));
    if (!client) {
      facts.error = safeErr(client.error());
    } else {
      Operation op;
      op.Mode = "test";
      op.Method = "GET";
      op.URL = url.text;
      op.TimeoutSeconds = kProbeSeconds;
      auto answer = doRequest(Deadline::after(std::chrono::seconds(kProbeSeconds)),
                              (*client)->http(), op, HttpMethod::kGet, url);
      if (answer) {
        facts.status = static_cast<int>(answer->StatusCode);
        facts.tlsVersion = answer->TLSVersion;
      } else {
        facts.error = safeErr(answer.error());
      }
    }
  }
  judgeProbe(facts);
  return facts;
}

}  // namespace varlow::tokenreport
