#include "platform/idna.hpp"

#include <algorithm>

#include "platform/idna_system.hpp"

namespace varlow::platform {

Result<std::string> hostToAscii(std::string_view host) {
  if (host.find('\0') != std::string_view::npos) {
    return fail("the host name holds a NUL byte");
  }
  // Pure ASCII is left alone: an ASCII name goes to the resolver as it is, and IDNA's checks on
  // its labels (hyphens in the third and fourth place, for one) would refuse hosts that exist.
  // It also spares almost every run the system's IDNA library.
  const bool ascii = std::all_of(host.begin(), host.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) return std::string(host);
  return unicodeHostToAscii(host);
}

}  // namespace varlow::platform
