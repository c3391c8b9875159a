#pragma once

#include <string_view>

namespace varlow {

// Whether one of the caller's extra request headers may be used; false means it is skipped
// silently. The key must be 1 to 100 ASCII letters, digits or hyphens; the value at most 8192
// bytes, possibly none, with neither a line feed nor a carriage return. Nothing else in the
// value is judged here: tabs, other control bytes and non-ASCII text pass.
bool validHeader(std::string_view key, std::string_view value);

}  // namespace varlow
