#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace varlow::platform {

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

// What a leading pair of separators means to cleanWindowsPath: the start of a UNC volume
// ("\\server\share", kept in front as it is) or repeated separators like any others.
enum class UncPrefix { kVolume, kSeparators };

// Lexical cleaning of a Windows path: `/` read as `\`, the volume (a drive such as "C:", and with
// UncPrefix::kVolume a "\\server\share") kept in front, and the rest cleaned as cleanPath does
// with `\` (so "C:" alone becomes "C:." and empty input ".").
std::string cleanWindowsPath(std::string_view path, UncPrefix unc);

}  // namespace varlow::platform
