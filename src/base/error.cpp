/*
 * Turns failure values into fixed words and combines errors without losing their typed facts. The
 * two name functions map enumerators to string literals, so the views they return stay valid for
 * the whole run. Wrapping adds context to one error, while joining merges several into one, and
 * both carry the return value, code and request progress along with the text.
 */
#include "base/error.hpp"

namespace varlow {

std::string_view codeName(ErrorCode code) {
  switch (code) {
    case ErrorCode::kNone: return "";
    case ErrorCode::kModuleUnusable: return "module_unusable";
    case ErrorCode::kReaderAbsent: return "reader_absent";
    case ErrorCode::kTokenAbsent: return "token_absent";
    case ErrorCode::kTokensSeveral: return "tokens_several";
    case ErrorCode::kPinIncorrect: return "pin_incorrect";
    case ErrorCode::kPinLocked: return "pin_locked";
    case ErrorCode::kPinExpired: return "pin_expired";
    case ErrorCode::kPinInvalid: return "pin_invalid";
    case ErrorCode::kTokenRemoved: return "token_removed";
    case ErrorCode::kKeyNotFound: return "key_not_found";
    case ErrorCode::kKeysAmbiguous: return "keys_ambiguous";
    case ErrorCode::kKeyMismatch: return "key_mismatch";
    case ErrorCode::kKeyNeedsPinPerSignature: return "key_needs_pin_per_signature";
    case ErrorCode::kCertificateUnsupported: return "certificate_unsupported";
    case ErrorCode::kTokenSignatureFailed: return "token_signature_failed";
    case ErrorCode::kTokenTimeout: return "token_timeout";
    case ErrorCode::kTokenError: return "token_error";
    case ErrorCode::kDnsFailed: return "dns_failed";
    case ErrorCode::kConnectFailed: return "connect_failed";
    case ErrorCode::kConnectionLost: return "connection_lost";
    case ErrorCode::kTlsRefused: return "tls_refused";
    case ErrorCode::kTlsFailed: return "tls_failed";
    case ErrorCode::kServerUntrusted: return "server_untrusted";
    case ErrorCode::kServerNameMismatch: return "server_name_mismatch";
    case ErrorCode::kClientCertificateWithheld: return "client_certificate_withheld";
    case ErrorCode::kClientCertificateRefused: return "client_certificate_refused";
    case ErrorCode::kRenegotiationRefused: return "renegotiation_refused";
    case ErrorCode::kDeadlineExceeded: return "deadline_exceeded";
    case ErrorCode::kResponseTooLarge: return "response_too_large";
    case ErrorCode::kResponseIncomplete: return "response_incomplete";
    case ErrorCode::kResponseMalformed: return "response_malformed";
    case ErrorCode::kRedirectUnusable: return "redirect_unusable";
    case ErrorCode::kRequestHeaderInvalid: return "request_header_invalid";
  }
  // Reached by a value outside the enumerators, such as one made by a cast. A new enumerator
  // without a case also ends here and looks like kNone to the caller.
  return "";
}

std::string_view requestSentName(RequestSent sent) {
  switch (sent) {
    case RequestSent::kNone: return "none";
    case RequestSent::kPartial: return "partial";
    case RequestSent::kWhole: return "whole";
  }
  return "";
}

Error wrap(std::string_view outer, Error inner) {
  std::string text;
  // The 2 is for ": ", so "login" around "refused" reserves 5 + 2 + 7 = 14 characters and the
  // appends need no second allocation.
  text.reserve(outer.size() + 2 + inner.text.size());
  text.append(outer).append(": ").append(inner.text);
  return Error{std::move(text), inner.rv, inner.code, inner.sent};
}

// Each typed field is settled on its own, so the result may take its return value from one error
// and its code from another. An empty list gives an empty text with no return value, code or
// progress.
Error join(const std::vector<Error>& errors) {
  Error joined;
  for (std::size_t i = 0; i < errors.size(); ++i) {
    // Testing the index rather than the text keeps the line break even when the first error's text
    // is empty.
    if (i) joined.text += '\n';
    joined.text += errors[i].text;
    if (!joined.rv) joined.rv = errors[i].rv;
    if (joined.code == ErrorCode::kNone) joined.code = errors[i].code;
    // Tests whether progress is present, not what it says: a RequestSent::kNone found first is an
    // answer and later values do not replace it.
    if (!joined.sent) joined.sent = errors[i].sent;
  }
  return joined;
}

}  // namespace varlow
