#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace varlow {

// The canonical form of a file path, as the module loader uses and quotes it: made absolute
// against the working directory, symbolic links resolved where possible (the unresolved
// absolute path is kept when resolution fails, for instance for a missing file), and cleaned
// (repeated separators collapsed, "." and ".." resolved). On Windows it is also lower-cased with
// `\` separators; elsewhere the case is kept, since the file system is case-sensitive. Fails
// only when the path cannot be made absolute; the text is the operating system's message.
Result<std::string> canonicalPath(std::string_view path);

// Lexical cleaning of a path with `separator`: repeated separators collapsed, "." elements
// dropped, ".." elements resolved against the element before them (at the root they vanish).
// A trailing separator is dropped except for the root. Empty input gives ".".
std::string cleanPath(std::string_view path, char separator);

}  // namespace varlow
