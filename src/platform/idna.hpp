#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace varlow::platform {

// The ASCII form of a host name, the one a resolver, a TLS server name and a Host header need.
// A name of ASCII characters only is its own ASCII form and comes back exactly as written. Any
// other name is mapped as browsers map it (UTS #46, non-transitional: full-width letters and
// digits to ASCII, the ideographic full stops to '.', letters to lower case, NFC) and each
// label that is still non-ASCII becomes its "xn--" form; a trailing dot stays. Fails, with the
// reason and never the name, on text that is not UTF-8, on a NUL byte, on characters IDNA
// disallows and on labels it forbids (too long, a hyphen at either end). Convert host names
// only: an IP address literal is used as written.
Result<std::string> hostToAscii(std::string_view host);

}  // namespace varlow::platform
