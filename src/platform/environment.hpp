#pragma once

#include <optional>
#include <string>

namespace varlow::platform {

// The value of an environment variable as UTF-8 text, or nullopt when it is not set.
std::optional<std::string> getEnvironment(const char* name);

// The separator of path elements on this system.
char pathSeparator();

// Whether something exists at `path`, following links. A directory exists too. Any failure
// (absent, access denied, malformed name) counts as absent.
bool pathExists(const std::string& path);

}  // namespace varlow::platform
