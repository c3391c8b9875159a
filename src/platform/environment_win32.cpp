#include "platform/environment.hpp"

#include <windows.h>

#include <vector>

#include "platform/wide_text.hpp"

namespace varlow::platform {

std::optional<std::string> getEnvironment(const char* name) {
  auto wname = widen(name);
  if (!wname) return std::nullopt;
  DWORD n = GetEnvironmentVariableW(wname->c_str(), nullptr, 0);
  if (n == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::vector<wchar_t> buffer(n);
  DWORD got = GetEnvironmentVariableW(wname->c_str(), buffer.data(), n);
  return narrow(std::wstring_view(buffer.data(), got));
}

char pathSeparator() { return '\\'; }

bool pathExists(const std::string& path) {
  auto wide = widen(path);
  if (!wide || wide->empty()) return false;
  return GetFileAttributesW(wide->c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace varlow::platform
