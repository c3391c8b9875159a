/*
 * Turns the thread's OpenSSL error queue into text, or shields it with a mark.
 */
#include "base/openssl_error.hpp"

#include <openssl/err.h>

namespace varlow {

std::string drainOpenSslErrors() {
  std::string text;
  if (unsigned long code = ERR_get_error(); code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text = buf;
  }
  // ERR_get_error removed only the oldest entry; this drops the rest.
  ERR_clear_error();
  return text;
}

std::string openSslFailure(std::string_view what) {
  std::string text(what);
  if (std::string queued = drainOpenSslErrors(); !queued.empty()) text.append(": ").append(queued);
  return text;
}

OpenSslErrorMark::OpenSslErrorMark() { ERR_set_mark(); }
// Pops back to the most recent mark, so marks must end in reverse order.
OpenSslErrorMark::~OpenSslErrorMark() { ERR_pop_to_mark(); }

}  // namespace varlow
