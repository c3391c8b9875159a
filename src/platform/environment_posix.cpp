/*
 * Answers the environment and path queries through getenv and stat.
 */
#include "platform/environment.hpp"

#include <sys/stat.h>

#include <cstdlib>

namespace varlow::platform {

std::optional<std::string> getEnvironment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

char pathSeparator() { return '/'; }

bool pathExists(const std::string& path) {
  // c_str() would end at an embedded NUL, and stat would then test a shorter path.
  if (path.find('\0') != std::string::npos) return false;
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

}  // namespace varlow::platform
