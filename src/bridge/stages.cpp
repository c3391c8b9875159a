#include "bridge/stages.hpp"

#include <chrono>
#include <memory>

#include "base/deadline.hpp"
#include "credential/certificate_selection.hpp"
#include "credential/chain.hpp"
#include "bridge/do_request.hpp"
#include "bridge/module_path.hpp"
#include "credential/pin_vault.hpp"
#include "bridge/read_operation.hpp"
#include "bridge/run.hpp"
#include "credential/token_signer.hpp"
#include "platform/environment.hpp"
#include "platform/stdio.hpp"
#include "tokenclient/client.hpp"

namespace varlow {
namespace {

// Writes straight to standard output; after the first failed write the rest is dropped.
class StdoutSink : public ByteSink {
 public:
  void write(std::string_view bytes) override {
    if (!failed_) failed_ = !platform::writeStdout(bytes);
  }

 private:
  bool failed_ = false;
};

// Time the run may take beyond the request's own limit: opening the token, the searches and the
// proof, the preflight.
constexpr std::chrono::seconds kRunDeadlineSlack{35};

void runStages(Response& response, CleanupStack& cleanup) {
  auto checked = readOperation();
  if (!checked) {
    response = std::move(checked.error());
    return;
  }
  Operation op = std::move(*checked);

  const Deadline run_deadline =
      Deadline::after(std::chrono::seconds(op.TimeoutSeconds) + kRunDeadlineSlack);

  const std::string module_path = modulePath();
  if (!platform::pathExists(module_path)) {
    response = failureResponse(stage::kModule, message::kModuleMissing);
    return;
  }

  auto pin = std::make_shared<PinVault>(std::move(op.PIN));
  cleanup.push([pin] { pin->wipePIN(); });

  OpenSettings settings;
  settings.modulePath = module_path;
  settings.pinSupplier = [pin](const Deadline&, const PinRequest&) { return pin->supplyPIN(); };
  auto opened = TokenClient::open(run_deadline, settings);
  if (!opened) {
    response = failureResponse(stage::kOpenModule, safeErr(opened.error()));
    return;
  }
  std::shared_ptr<TokenClient> client = std::move(*opened);
  // Closing has no time limit, so an expired run still releases the session and the module.
  cleanup.push([client] { (void)client->close(); });

  // The first token operation: it opens the session and logs in.
  auto listed = acceptEnumeration(client->enumerateCertificates(run_deadline));
  if (!listed) {
    response = failureResponse(stage::kCertificates, safeErr(listed.error()));
    return;
  }
  auto selection =
      selectCertificate(std::move(*listed), normalize(op.CertificateThumbprint));
  if (!selection) {
    response = failureResponse(stage::kCertificate, selection.error().text);
    return;
  }

  auto signer = findVerifiedSigner(run_deadline, *client, X509_get0_pubkey(selection->leaf),
                                   selection->object.id);
  if (!signer) {
    response = failureResponse(stage::kPrivateKey, safeErr(signer.error()));
    return;
  }
  const CertificateChain chain = assembleChain(selection->leaf, selection->pool);
  (void)chain;

  const bool fiscal = op.Mode == "fiscal";
  if (fiscal && op.Method != "GET" && op.Method != "HEAD") {
    // The body goes out only after a handshake with the client certificate has worked.
    Operation preflight;
    preflight.Mode = "test";
    preflight.URL = op.URL;
    preflight.Method = "GET";
    auto answer = doRequest(run_deadline, preflight);
    if (!answer) {
      response = failureResponse(stage::kTlsPreflight, safeErr(answer.error()));
      return;
    }
    if (answer->TLSVersion.empty()) {
      response = failureResponse(stage::kTlsPreflight, message::kTlsNotNegotiated);
      return;
    }
  }

  const auto started = std::chrono::steady_clock::now();
  auto answer = doRequest(run_deadline, op);
  if (!answer) {
    response = failureResponse(fiscal ? stage::kFiscalUncertain : stage::kTlsProbe,
                               safeErr(answer.error()));
    response.MatchedPrivateKey = true;
    return;
  }
  response = std::move(*answer);
  response.ElapsedMS = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - started)
                           .count();
  response.MatchedPrivateKey = true;
}

}  // namespace

void runBridge() noexcept {
  StdoutSink out;
  executeRun(runStages, out);
}

}  // namespace varlow
