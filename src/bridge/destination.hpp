#pragma once

#include <string_view>

#include "base/error.hpp"
#include "transport/http_request.hpp"

namespace varlow {

// Accepts only an HTTPS destination on the default port that is not this machine. The error
// text is exactly one of the fixed destination messages, first failing check first: the URL
// does not parse; it is not HTTPS, has no host or carries user information; it names a port
// other than "443"; its host, as written or in its ASCII form, is localhost, a ".local" name, or
// an address the resolver would take to this machine in any spelling: 127.0.0.1 and 0.0.0.0 in
// every numeric form ("127.1", "2130706433", "0x7f.1"), ::1 and :: in every IPv6 form, the
// IPv4-mapped forms of both included (other loopback addresses, 127.0.0.2, pass). What passes is
// returned parsed, for the request to go exactly there; a host with no ASCII form passes on its
// spelling and its request fails before anything is sent.
Result<RequestUrl> validateDestination(std::string_view url);

}  // namespace varlow
