#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace varlow::platform {

// Each system's half of hostToAscii, for idna.cpp alone: the ASCII form of a host name that
// holds no NUL byte and at least one byte above 0x7F, by the rules hostToAscii describes.
Result<std::string> unicodeHostToAscii(std::string_view host);

}  // namespace varlow::platform
