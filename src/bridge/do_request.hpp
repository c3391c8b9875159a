#pragma once

#include "base/deadline.hpp"
#include "base/error.hpp"
#include "bridge/records.hpp"

namespace varlow {

// One HTTP exchange for `op` under `deadline`: a Response with ok true and the answer's status,
// content type, body, headers and TLS version, or the exchange's error.
Result<Response> doRequest(const Deadline& deadline, const Operation& op);

}  // namespace varlow
