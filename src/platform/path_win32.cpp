#include <windows.h>

#include <memory>
#include <string>

#include "base/c_ptr.hpp"
#include "platform/path.hpp"
#include "platform/wide_text.hpp"

namespace varlow::platform {
namespace {

// The absolute form through GetFullPathNameW, which resolves against the working directory
// (of the drive, for "C:file").
Result<std::wstring> fullPath(const std::wstring& path) {
  DWORD n = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (n == 0) return fail(systemMessage(GetLastError()));
  std::wstring out(n, L'\0');
  n = GetFullPathNameW(path.c_str(), n, out.data(), nullptr);
  if (n == 0 || n >= out.size()) return fail(systemMessage(GetLastError()));
  out.resize(n);
  return out;
}

// The target of every link on the way, or nothing when the file cannot be opened.
std::wstring resolvedPath(const std::wstring& path) {
  HANDLE h = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {};
  const CPtr<void, CloseHandle> owner(h);
  DWORD n = GetFinalPathNameByHandleW(h, nullptr, 0, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (n == 0) return {};
  std::wstring out(n, L'\0');
  n = GetFinalPathNameByHandleW(h, out.data(), n, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (n == 0 || n >= out.size()) return {};
  out.resize(n);
  // GetFinalPathNameByHandleW answers in the \\?\ form; the plain form is the one users know.
  if (out.rfind(L"\\\\?\\UNC\\", 0) == 0) return L"\\\\" + out.substr(8);
  if (out.rfind(L"\\\\?\\", 0) == 0) return out.substr(4);
  return out;
}

}  // namespace

Result<std::string> canonicalPath(std::string_view path) {
  auto wide = widen(path);
  if (!wide) return fail(wide.error());
  auto absolute = fullPath(*wide);
  if (!absolute) return fail(absolute.error());
  std::wstring resolved = resolvedPath(*absolute);
  std::wstring chosen = resolved.empty() ? *absolute : resolved;
  // Windows paths are case-insensitive: one spelling per file.
  CharLowerBuffW(chosen.data(), static_cast<DWORD>(chosen.size()));
  return cleanWindowsPath(narrow(chosen), UncPrefix::kVolume);
}

}  // namespace varlow::platform
