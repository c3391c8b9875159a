#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varlow {

// What went wrong, as one word the caller's program can act on. It is set where the failure is
// known from a typed fact (a return value, the handshake's state, the verifier's result, a
// socket's error, the body reader's state), never read back from an error's wording, which on
// Windows is the system's and in the user's language.
enum class ErrorCode : std::uint8_t {
  kNone,
  // The token side.
  kModuleUnusable,
  kReaderAbsent,
  kTokenAbsent,
  kTokensSeveral,
  kPinIncorrect,
  kPinLocked,
  kPinExpired,
  kPinInvalid,
  kTokenRemoved,
  kKeyNotFound,
  kKeysAmbiguous,
  kKeyMismatch,
  kKeyNeedsPinPerSignature,
  kCertificateUnsupported,
  kTokenSignatureFailed,
  kTokenTimeout,
  kTokenError,
  // The network side.
  kDnsFailed,
  kConnectFailed,
  kConnectionLost,
  kTlsRefused,
  kTlsFailed,
  kServerUntrusted,
  kServerNameMismatch,
  kClientCertificateWithheld,
  kClientCertificateRefused,
  kRenegotiationRefused,
  kDeadlineExceeded,
  kResponseTooLarge,
  kResponseIncomplete,
  kResponseMalformed,
  kRedirectUnusable,
  kRequestHeaderInvalid,
};

// The lower-case word of `code` ("pin_incorrect"); empty for kNone.
std::string_view codeName(ErrorCode code);

// How much of a request had gone out when it failed.
enum class RequestSent : std::uint8_t {
  kNone,     // not a byte: the connection, the handshake or the token's signature failed first
  kPartial,  // some of it
  kWhole,    // all of it; the answer is what went missing
};

// "none", "partial" or "whole".
std::string_view requestSentName(RequestSent sent);

// A failure as a complete phrase, outer context first. `rv` carries the PKCS#11 return value
// (a CK_RV, which is an unsigned long on every platform we build for) when one caused it, so
// the token client's retry logic can classify a wrapped error by its innermost cause. `code`
// and `sent` are set where they are known and, like `rv`, kept by wrap.
struct Error {
  std::string text;
  std::optional<unsigned long> rv;
  ErrorCode code = ErrorCode::kNone;
  std::optional<RequestSent> sent = std::nullopt;
};

template <class T>
using Result = std::expected<T, Error>;

// Makes an error value; `fail("x")` reads better than std::unexpected(Error{"x"}).
[[nodiscard]] inline std::unexpected<Error> fail(std::string text,
                                                 std::optional<unsigned long> rv = std::nullopt) {
  return std::unexpected(Error{std::move(text), rv});
}
[[nodiscard]] inline std::unexpected<Error> fail(std::string text, ErrorCode code) {
  return std::unexpected(Error{std::move(text), std::nullopt, code});
}
[[nodiscard]] inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

// `error` with its code set to `code`, replacing the one it had.
[[nodiscard]] inline Error withCode(Error error, ErrorCode code) {
  error.code = code;
  return error;
}
// `error` with `code` when it has none yet: for a caller that knows the kind of step that
// failed but not more than the inner error may already say.
[[nodiscard]] inline Error withCodeIfNone(Error error, ErrorCode code) {
  if (error.code == ErrorCode::kNone) error.code = code;
  return error;
}

// "outer: inner", keeping the inner return value, code and request progress.
[[nodiscard]] Error wrap(std::string_view outer, Error inner);

// Several errors printed one per line. The first return value and the first code found are
// kept.
[[nodiscard]] Error join(const std::vector<Error>& errors);

}  // namespace varlow
