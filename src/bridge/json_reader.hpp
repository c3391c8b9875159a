#pragma once

#include <string_view>

#include "base/error.hpp"
#include "bridge/records.hpp"

namespace varlow {

// Decodes the caller's JSON text into an Operation. The text is one object or null (null gives
// an empty Operation) with only JSON white space around it. Member names select fields by
// their key, also under Unicode simple case folding ("MODE", "Timeout_Seconds"); other members
// are checked as JSON and skipped. The last occurrence of a field wins, null leaves a text or
// integer field unchanged, and "headers" objects accumulate until a null "headers" clears them.
// Broken \u surrogates and undecodable bytes inside strings become U+FFFD, so every decoded
// text is valid UTF-8. The error text locates the first fault; callers report any failure as
// the same fixed message.
[[nodiscard]] Result<Operation> decodeOperation(std::string_view json);

}  // namespace varlow
