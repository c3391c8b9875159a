/*
 * Makes the path absolute as text, then lets realpath resolve links, keeping the textual form when
 * that fails.
 */
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "base/c_ptr.hpp"
#include "platform/path.hpp"

namespace varlow::platform {
namespace {

void freeChars(char* p) { ::free(p); }

}  // namespace

Result<std::string> canonicalPath(std::string_view path) {
  std::string absolute;
  if (!path.empty() && path.front() == '/') {
    absolute.assign(path);
  } else {
    CPtr<char, freeChars> cwd(::getcwd(nullptr, 0));
    if (!cwd) return fail(std::string("getwd: ") + std::strerror(errno));
    absolute = std::string(cwd.get()) + "/" + std::string(path);
  }
  // Cleaning comes first so that the fallback is clean too, and "Missing/../x" does not need
  // Missing to exist.
  absolute = cleanPath(absolute, '/');
  CPtr<char, freeChars> resolved(::realpath(absolute.c_str(), nullptr));
  if (resolved) return cleanPath(resolved.get(), '/');
  return absolute;
}

}  // namespace varlow::platform
