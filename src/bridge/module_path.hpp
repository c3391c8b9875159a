#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace varlow {

// The module path: VARLOW_A3_PKCS11_LIB when set and not empty, taken unchanged; otherwise
// WINDIR, "System32" and "aetpkss1.dll" joined with this system's separator.
std::string modulePath();

// Joins path elements with `separator` ('/' or '\\'), dropping empty ones, and cleans the result:
// repeated separators collapse, "." elements go, ".." removes the element before it (never above
// the root of an absolute path). With '\\', '/' separates too and a drive prefix such as "C:"
// stays in front (cleanWindowsPath). When every element is empty the result is "".
std::string joinPath(const std::vector<std::string_view>& elements, char separator);

}  // namespace varlow
