#pragma once

#include <cstddef>

#include "base/secret_buffer.hpp"
#include "bridge/records.hpp"
#include "transport/http_method.hpp"
#include "transport/http_request.hpp"

namespace varlow {

// The largest input accepted. Standard input is read through one byte more so the excess shows.
inline constexpr std::size_t kMaxInputBytes = 26214400;

// What an operation asks for: prove certificate, key and TLS with a GET, or send the caller's
// request.
enum class OperationMode { kTest, kFiscal };

// An Operation that passed every check, with what the checks found: its mode and method (GET in
// "test"), and its URL as the destination check parsed it, so the requests go to exactly the
// destination that was checked. The record keeps its texts as decoded (normalised for "test");
// the run decides on these values.
struct CheckedOperation {
  Operation op;
  OperationMode mode = OperationMode::kTest;
  HttpMethod method = HttpMethod::kGet;
  RequestUrl destination;
};

// Reads standard input to its end (no time limit) and hands it to checkOperation.
Outcome<CheckedOperation> readOperation();

// Every check on the raw input, in order: UTF-8, decoding, mode, method, test-mode
// normalisation, the fiscal body's encoding and, when ContentType or an extra Content-Type
// header declares XML, its XML form; timeout, PIN length, destination. The input buffer is
// zeroed as soon as it has been decoded.
Outcome<CheckedOperation> checkOperation(SecretBuffer& input);

// Whether a PIN of `bytes` bytes may be presented to the token at all (4 to 32); a PIN outside
// these lengths is refused with stage "pin" before anything touches the token.
[[nodiscard]] constexpr bool pinLengthAccepted(std::size_t bytes) {
  return bytes >= 4 && bytes <= 32;
}

}  // namespace varlow
