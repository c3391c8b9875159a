#pragma once

#include <string_view>

#include "base/error.hpp"

namespace varlow {

// Accepts only an HTTPS destination on the default port that is not this machine. The error
// text is exactly one of the fixed destination messages, first failing check first: the URL
// does not parse; it is not HTTPS, has no host or carries user information; it names a port
// other than "443"; its host, as written or in its ASCII form, is localhost, a ".local" name,
// 127.0.0.1 or ::1.
Result<void> validateDestination(std::string_view url);

}  // namespace varlow
