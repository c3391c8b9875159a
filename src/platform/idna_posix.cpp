#include "platform/idna.hpp"

#include <idn2.h>

#include <algorithm>

#include "base/c_ptr.hpp"

namespace varlow::platform {
namespace {

bool isAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

Result<std::string> hostToAscii(std::string_view host) {
  if (host.find('\0') != std::string_view::npos) {
    return fail("the host name holds a NUL byte");
  }
  // Pure ASCII is left alone: an ASCII name goes to the resolver as it is, and IDNA's checks on
  // its labels (hyphens in the third and fourth place, for one) would refuse hosts that exist.
  if (isAscii(host)) return std::string(host);
  const std::string text(host);  // libidn2 reads a C string
  char* raw = nullptr;
  const int rc = idn2_to_ascii_8z(text.c_str(), &raw, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  const CPtr<char, idn2_free> ascii(raw);
  if (rc != IDN2_OK) {
    return fail(std::string("the host name has no ASCII form: ") + idn2_strerror(rc));
  }
  return std::string(ascii.get());
}

}  // namespace varlow::platform
