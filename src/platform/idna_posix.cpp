#include "platform/idna_system.hpp"

#include <idn2.h>

#include <memory>
#include <utility>

#include "platform/dynlib.hpp"

namespace varlow::platform {
namespace {

// libidn2 (and libunistring behind it) is loaded the first time a host name needs it, not at
// start-up: with every symbol bound at start, the two libraries cost each run about 1 ms of CPU,
// while almost every host is plain ASCII and never reaches them.
struct Idn2 {
  DynamicLibrary library;
  decltype(&idn2_to_ascii_8z) toAscii = nullptr;
  decltype(&idn2_free) free = nullptr;
  decltype(&idn2_strerror) strerror = nullptr;
  std::string error;  // why the library is unusable, when it is
};

const Idn2& idn2() {
  static const Idn2 loaded = [] {
    Idn2 out;
    auto library = DynamicLibrary::open("libidn2.so.0");
    if (!library) {
      out.error = "libidn2 could not be loaded: " + library.error().text;
      return out;
    }
    out.toAscii = reinterpret_cast<decltype(out.toAscii)>(library->symbol("idn2_to_ascii_8z"));
    out.free = reinterpret_cast<decltype(out.free)>(library->symbol("idn2_free"));
    out.strerror = reinterpret_cast<decltype(out.strerror)>(library->symbol("idn2_strerror"));
    if (out.toAscii == nullptr || out.free == nullptr || out.strerror == nullptr) {
      out.error = "libidn2 lacks the functions it should export";
      return out;
    }
    out.library = std::move(*library);
    return out;
  }();
  return loaded;
}

}  // namespace

Result<std::string> unicodeHostToAscii(std::string_view host) {
  const Idn2& idn = idn2();
  if (!idn.error.empty()) return fail("the host name has no ASCII form: " + idn.error);
  const std::string text(host);  // libidn2 reads a C string
  char* raw = nullptr;
  const int rc = idn.toAscii(text.c_str(), &raw, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  const std::unique_ptr<char, decltype(idn.free)> ascii(raw, idn.free);
  if (rc != IDN2_OK) {
    return fail(std::string("the host name has no ASCII form: ") + idn.strerror(rc));
  }
  return std::string(ascii.get());
}

}  // namespace varlow::platform
