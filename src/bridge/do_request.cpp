#include "bridge/do_request.hpp"

namespace varlow {

// The mutual-TLS transport is not part of this build yet: every exchange fails before anything
// is sent, so a fiscal body never leaves the machine.
Result<Response> doRequest(const Deadline&, const Operation&) {
  return fail("https transport is not available in this build; nothing was sent");
}

}  // namespace varlow
