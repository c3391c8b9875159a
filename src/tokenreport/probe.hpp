#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "credential/certificate_selection.hpp"
#include "credential/token_signer.hpp"
#include "tokenreport/report.hpp"
#include "transport/http_request.hpp"

namespace varlow::tokenreport {

// The request's own time limit: what a "test" Operation without timeout_seconds gets.
inline constexpr int kProbeSeconds = 60;

// Makes the bridge's "test" request to `url` (as the bridge's validateDestination returned it)
// with the bridge's client: the chain assembled from `selection`, every signature by `signer`.
// Only a GET is sent. What happened on the network is collected from the run's trace events and
// judged by judgeProbe.
ProbeFacts probeServer(const RequestUrl& url, const Selection& selection, TokenSigner& signer);

// The verdict of a probe from its events and outcome (status, error), first that applies:
// "untrusted" (the server's chain was refused), "withheld" (a certificate was asked for and ours
// did not fit), "refused" (the handshake failed after our certificate went out, and not because
// a token signature failed), "renegotiation_refused" (the server was reached and asked to
// renegotiate a second time), "not_asked"
// (the handshake finished without a CertificateRequest), "answered", else "failed".
void judgeProbe(ProbeFacts& facts);

}  // namespace varlow::tokenreport
