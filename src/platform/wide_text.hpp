#pragma once

// Windows only: conversions between UTF-8 and the UTF-16 of the wide Windows API, and the
// system's text for an error code. Included by the *_win32.cpp files alone.

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace varlow::platform {

// UTF-8 to UTF-16; fails on invalid UTF-8 with the system's message.
Result<std::wstring> widen(std::string_view text);
// UTF-16 to UTF-8 (unpaired surrogates become U+FFFD).
std::string narrow(std::wstring_view text);
// FormatMessageW's text for a Win32 error code (or a Winsock one) as one line without the
// final full stop; inserts the system could not fill read "it" rather than "%1".
std::string systemMessage(unsigned long code);

}  // namespace varlow::platform
