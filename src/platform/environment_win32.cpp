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

// A link counts when what it points to exists, as stat() decides on Linux: the attributes
// describe the link itself, so a link is opened, which follows it.
bool pathExists(const std::string& path) {
  auto wide = widen(path);
  if (!wide || wide->empty()) return false;
  const DWORD attributes = GetFileAttributesW(wide->c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return false;
  if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return true;
  HANDLE target =
      CreateFileW(wide->c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (target == INVALID_HANDLE_VALUE) return false;
  CloseHandle(target);
  return true;
}

}  // namespace varlow::platform
