#include "bridge/stages.hpp"

#include <openssl/crypto.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/deadline.hpp"
#include "base/trace.hpp"
#include "bridge/do_request.hpp"
#include "bridge/module_path.hpp"
#include "bridge/read_operation.hpp"
#include "bridge/run.hpp"
#include "bridge/watchdog.hpp"
#include "build_version.hpp"
#include "credential/certificate_selection.hpp"
#include "credential/chain.hpp"
#include "credential/pin_vault.hpp"
#include "credential/token_signer.hpp"
#include "platform/environment.hpp"
#include "platform/late_line.hpp"
#include "platform/stdio.hpp"
#include "platform/trace_file.hpp"
#include "tokenclient/client.hpp"
#include "tokenclient/module.hpp"
#include "transport/certificate_text.hpp"
#include "transport/http_method.hpp"
#include "transport/mutual_tls_client.hpp"

namespace varlow {
namespace {

// The one Response line of the process. The run's thread and the watchdog's alarm (a signal
// handler, or a thread of its own on Windows) may both come to print it; the first to claim it
// prints, the other prints nothing.
class OneLine {
 public:
  bool claim() { return !claimed_.exchange(true); }
  // The flag itself, for the watchdog's alarm, which claims it from a signal handler.
  std::atomic<bool>& flag() { return claimed_; }

 private:
  std::atomic<bool> claimed_{false};
};

// Writes straight to standard output once it holds the line (claimed with its first write);
// after the first failed write the rest is dropped.
class StdoutSink : public ByteSink {
 public:
  explicit StdoutSink(OneLine& line) : line_(line) {}
  void write(std::string_view bytes) override {
    if (!asked_) {
      asked_ = true;
      owner_ = line_.claim();
    }
    if (owner_ && !failed_) failed_ = !platform::writeStdout(bytes);
  }
  bool owner() const { return owner_; }

 private:
  OneLine& line_;
  bool asked_ = false;
  bool owner_ = false;
  bool failed_ = false;
};

// Time the run may take beyond the request's own limit: opening the token, the searches and the
// proof, the preflight.
constexpr std::chrono::seconds kRunDeadlineSlack{35};

// How long the clean-up may take once the outcome is decided (closing the session, finalising
// and unloading the module) before the decided line goes out without waiting for it.
constexpr std::chrono::seconds kCleanupGrace{5};

// What the steps hand on to each other. The run's clean-up stack is the one place that orders
// releases: each step registers the release of what it acquired right after acquiring it, and
// the Run itself is released last, after all of them.
struct Run {
  explicit Run(Watchdog& watchdog) : watchdog(watchdog) {}

  // Told of every module call and every token signature; it outlives the Run and its clean-up.
  Watchdog& watchdog;
  Operation op;
  OperationMode mode = OperationMode::kTest;  // as checked, like the method
  HttpMethod method = HttpMethod::kGet;
  RequestUrl destination;  // op.URL as checked, where every request goes
  Deadline deadline;
  std::shared_ptr<TokenClient> client;
  std::optional<Selection> selection;
  std::optional<TokenSigner> signer;
  CertificateChain chain;
  // Borrows the chain and the signer, so its release is registered after theirs and runs first.
  std::unique_ptr<MutualTlsClient> http;
};

// What a module call that outlived its limit is reported as: the deadline's text, with the code
// that says the token, not the network, is what ran out of time.
Error lateTokenCall() { return Error{kDeadlineExceeded, {}, ErrorCode::kTokenTimeout}; }

// A step's error as the Response of `stage`, its text through safeErr, with its code.
template <class T>
Outcome<T> at(std::string_view stage, Result<T> result) {
  if (!result) return std::unexpected(errorResponse(stage, result.error()));
  return std::move(*result);
}

// Reads and checks the Operation; nothing has touched the token or the network before this
// succeeds. The run's deadline starts once the request's own limit is known.
Outcome<void> readInput(Run& run) {
  auto checked = readOperation();
  if (!checked) return std::unexpected(std::move(checked.error()));
  run.op = std::move(checked->op);
  run.mode = checked->mode;
  run.method = checked->method;
  run.destination = std::move(checked->destination);
  run.deadline = Deadline::after(std::chrono::seconds(run.op.TimeoutSeconds) + kRunDeadlineSlack);
  return {};
}

// Finds the module, loads it and picks the one token. The PIN moves into the vault here, and the
// vault is zeroed on every way out, after the client that may still ask for it has closed.
Outcome<void> openToken(Run& run, CleanupStack& cleanup) {
  const std::string module_path = modulePath();
  if (!platform::pathExists(module_path)) return failAt(stage::kModule, message::kModuleMissing);
  run.watchdog.expect(errorResponse(stage::kOpenModule, lateTokenCall()), run.deadline);

  auto pin = std::make_shared<PinVault>(std::move(run.op.PIN));
  cleanup.push([pin] { pin->wipePIN(); });

  OpenSettings settings;
  settings.modulePath = module_path;
  settings.pinSupplier = [pin](const Deadline&, const PinRequest&) { return pin->supplyPIN(); };
  // With several tokens present, the certificate the thumbprint names picks the token, read
  // without login so that no PIN reaches a token that is not the chosen one.
  if (std::string thumbprint = normalize(run.op.CertificateThumbprint); !thumbprint.empty()) {
    settings.certificateWanted = [thumbprint](const X509* certificate) {
      return certificateMatches(certificate, thumbprint);
    };
  }
  auto opened = at(stage::kOpenModule, TokenClient::open(run.deadline, settings));
  if (!opened) return std::unexpected(std::move(opened.error()));
  run.client = std::move(*opened);
  // Closing has no time limit, so an expired run still releases the session and the module.
  cleanup.push([client = run.client] { (void)client->close(); });
  return {};
}

// The first token operation logs in; then the one eligible certificate by thumbprint.
Outcome<void> chooseCertificate(Run& run) {
  run.watchdog.expect(errorResponse(stage::kCertificates, lateTokenCall()), run.deadline);
  auto listed =
      at(stage::kCertificates, acceptEnumeration(run.client->enumerateCertificates(run.deadline)));
  if (!listed) return std::unexpected(std::move(listed.error()));
  auto selection = selectCertificate(std::move(*listed), normalize(run.op.CertificateThumbprint));
  // The two refusals are fixed texts: no cut.
  if (!selection) return failAt(stage::kCertificate, selection.error().text);
  run.selection = std::move(*selection);
  trace::eventWith(trace::name::kCertificate, [&] {
    return certificateSummary(run.selection->leaf) + " thumbprint " +
           certificateThumbprint(run.selection->leaf);
  });
  return {};
}

// The token key proven against the certificate with one signature, then the chain to present.
// The signer tells the watchdog of every signature, the proof's and the handshakes'.
Outcome<void> proveKey(Run& run, CleanupStack& cleanup) {
  run.watchdog.expect(
      errorResponse(stage::kPrivateKey, wrap(kKeySearchFailed, lateTokenCall())), run.deadline,
      errorResponse(stage::kPrivateKey, wrap(kProofSignatureFailed, lateTokenCall())));
  auto signer = at(stage::kPrivateKey, findVerifiedSigner(run.deadline, *run.client,
                                                          X509_get0_pubkey(run.selection->leaf),
                                                          run.selection->object.id, &run.watchdog));
  if (!signer) return std::unexpected(std::move(signer.error()));
  run.signer.emplace(std::move(*signer));
  cleanup.push([&run] { run.signer.reset(); });
  run.chain = assembleChain(run.selection->leaf, run.selection->pool);
  if (trace::enabled()) {
    for (std::size_t i = 0; i < run.chain.size(); ++i) {
      trace::event(trace::name::kChain, std::to_string(i) + " " + certificateSummary(run.chain[i]));
    }
  }
  return {};
}

// The run's one HTTP client, from the chain and the proven key. Nothing here can fail but
// OpenSSL running out of what it needs, which is the run's unexpected failure: the fixed
// "internal" Response. The client keeps no connection between requests, so its release only
// ends its borrowing of the chain and the signer.
Outcome<void> buildClient(Run& run, CleanupStack& cleanup) {
  auto client =
      MutualTlsClient::make(run.chain, *run.signer, std::chrono::seconds(run.op.TimeoutSeconds));
  if (!client) return failAt(stage::kInternal, message::kInternal);
  run.http = std::move(*client);
  cleanup.push([&run] { run.http.reset(); });
  return {};
}

bool isFiscal(const Run& run) { return run.mode == OperationMode::kFiscal; }

// A request's own deadline as the HTTP client sets it: its time limit from now, within the
// run's. A token signature inside the request (a handshake's, a renegotiation's) that outlives
// this and its own limit ends the run as a request that ran out of time would.
Deadline requestDeadline(const Run& run) {
  return Deadline::after(std::chrono::seconds(run.op.TimeoutSeconds)).earlier(run.deadline);
}

// A fiscal body goes out only after a handshake with the client certificate has worked: a POST
// is preceded by a GET to the same URL whose answer, whatever its status, must show TLS, and
// must not have come over a session in which the server asked for our certificate and did not
// get it. A server that never asked may still ask on the POST, by renegotiating.
Outcome<void> preflight(Run& run) {
  if (!isFiscal(run) || !sendsBody(run.method)) return {};
  // A "test" GET: the URL and nothing else of the caller's.
  Operation probe;
  probe.Mode = "test";
  probe.URL = run.op.URL;
  probe.Method = "GET";
  run.watchdog.expect(
      errorResponse(stage::kTlsPreflight, withCode(requestDeadlineError(probe, HttpMethod::kGet),
                                                   ErrorCode::kTokenTimeout)),
      requestDeadline(run));
  auto answer = at(stage::kTlsPreflight, doRequest(run.deadline, run.http->http(), probe,
                                                   HttpMethod::kGet, run.destination));
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (answer->TLSVersion.empty()) return failAt(stage::kTlsPreflight, message::kTlsNotNegotiated);
  if (answer->ClientCertificate == client_certificate::kWithheld) {
    // A fixed text, and still a cause the caller's program acts on.
    Response withheld = failureResponse(stage::kTlsPreflight, message::kClientCertificateWithheld);
    withheld.Code = codeName(ErrorCode::kClientCertificateWithheld);
    return std::unexpected(std::move(withheld));
  }
  return {};
}

// The caller's request: its answer, or its failure, which still says the key was proven.
Response mainRequest(Run& run) {
  const std::string_view request_stage = isFiscal(run) ? stage::kFiscalUncertain : stage::kTlsProbe;
  // A token signature that stops answering in the handshake comes before any of the request
  // went out; one in a renegotiation comes after it went out whole.
  const auto timed_out = [&](RequestSent sent) {
    Error late = withCode(requestDeadlineError(run.op, run.method), ErrorCode::kTokenTimeout);
    late.sent = sent;
    Response response = errorResponse(request_stage, late);
    response.MatchedPrivateKey = true;
    return response;
  };
  const Deadline step_deadline = requestDeadline(run);
  run.watchdog.expect(timed_out(RequestSent::kNone), step_deadline);

  const auto started = std::chrono::steady_clock::now();
  auto answer =
      at(request_stage,
         doRequest(run.deadline, run.http->http(), run.op, run.method, run.destination,
                   [&](RequestSent sent) { run.watchdog.expect(timed_out(sent), step_deadline); }));
  Response response = answer ? std::move(*answer) : std::move(answer.error());
  if (answer) {
    response.ElapsedMS = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - started)
                             .count();
  }
  response.MatchedPrivateKey = true;
  return response;
}

// The run's steps in order; the first that fails decides the Response.
Outcome<Response> runSteps(CleanupStack& cleanup, Watchdog& watchdog) {
  // Registered first, so the Run ends after every release the steps register below.
  auto owned = std::make_shared<Run>(watchdog);
  cleanup.push([owned]() mutable { owned.reset(); });
  Run& run = *owned;
  const std::pair<std::string_view, std::function<Outcome<void>()>> steps[] = {
      {"read_operation", [&] { return readInput(run); }},
      {"open_token", [&] { return openToken(run, cleanup); }},
      {"choose_certificate", [&] { return chooseCertificate(run); }},
      {"prove_key", [&] { return proveKey(run, cleanup); }},
      {"build_client", [&] { return buildClient(run, cleanup); }},
      {"preflight", [&] { return preflight(run); }},
  };
  for (const auto& [name, step] : steps) {
    trace::Step traced(trace::name::kStep, name);
    if (auto done = step(); !done) return std::unexpected(std::move(done.error()));
    traced.succeeded();
  }
  trace::Step traced(trace::name::kStep, "request");
  Response response = mainRequest(run);
  if (response.OK) traced.succeeded();
  return response;
}

// The outcome as the trace records it: the stage and the status, never the error's text, which
// may quote the URL with its query.
void traceResponse(const Response& response) {
  trace::eventWith(
      trace::name::kResponse, response.OK ? trace::Outcome::kOk : trace::Outcome::kFailed, [&] {
        return response.OK ? "status " + std::to_string(response.StatusCode) + ", body " +
                                 std::to_string(response.Body.size()) + " bytes"
                           : "at stage " + response.Stage;
      });
}

// The trace that VARLOW_A3_TRACE asks for, if any: a path, or "-" for standard error.
std::unique_ptr<trace::Sink> openTrace() {
  auto where = platform::getEnvironment("VARLOW_A3_TRACE");
  return where ? platform::openTraceSink(*where) : nullptr;
}

}  // namespace

void runBridge() noexcept {
  OneLine line;
  StdoutSink out(line);
  std::unique_ptr<trace::Sink> sink;
  std::optional<trace::Installed> tracing;
  try {
    sink = openTrace();
    if (sink) {
      tracing.emplace(*sink);
      trace::event(trace::name::kStart, std::string(build::kBridgeProgram) + " " +
                                            std::string(build::kVersion) + ", " +
                                            OpenSSL_version(OPENSSL_VERSION));
    }
  } catch (...) {
    // A trace that cannot be set up is no reason for the run to fail.
  }
  // Both outlive the run's clean-up, whose module calls they watch too.
  std::unique_ptr<platform::LateLine> alarm;
  std::optional<Watchdog> watchdog;
  executeRun(
      [&](Response& response, CleanupStack& cleanup) {
        alarm = platform::makeLateLine(line.flag());
        watchdog.emplace(*alarm, &line.flag());
        // Registered first, so it runs last: the decided outcome's writer reads `response` until
        // then, and nothing may change it before.
        cleanup.push([&] { watchdog->settle(); });
        watchModuleCalls(&*watchdog);
        try {
          auto outcome = runSteps(cleanup, *watchdog);
          response = outcome ? std::move(*outcome) : std::move(outcome.error());
        } catch (...) {
          // The clean-up still runs; its grace is for the outcome a fault gives.
          watchdog->expect(failureResponse(stage::kInternal, message::kInternal),
                           Deadline::after(kCleanupGrace));
          throw;
        }
        // Decided: the clean-up that follows may delay the line by its grace, no longer.
        watchdog->expectDecided(response, Deadline::after(kCleanupGrace));
        traceResponse(response);
      },
      out);
  watchModuleCalls(nullptr);
}

}  // namespace varlow
