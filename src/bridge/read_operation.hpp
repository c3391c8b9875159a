#pragma once

#include <cstddef>

#include "base/secret_buffer.hpp"
#include "bridge/records.hpp"

namespace varlow {

// The largest input accepted. Standard input is read through one byte more so the excess shows.
inline constexpr std::size_t kMaxInputBytes = 26214400;

// Reads standard input to its end (no time limit) and hands it to checkOperation.
Outcome<Operation> readOperation();

// Every check on the raw input, in order: UTF-8, decoding, mode, method, test-mode
// normalisation, the fiscal body's encoding and, when ContentType or an extra Content-Type
// header declares XML, its XML form; timeout, PIN length, destination. The input buffer is
// zeroed as soon as it has been decoded.
Outcome<Operation> checkOperation(SecretBuffer& input);

}  // namespace varlow
