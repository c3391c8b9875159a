#include <windows.h>

#include "platform/wide_text.hpp"

namespace varlow::platform {

Result<std::wstring> widen(std::string_view text) {
  if (text.empty()) return std::wstring();
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                              static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return fail(systemMessage(GetLastError()));
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                      wide.data(), n);
  return wide;
}

std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                              nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

namespace {

// With FORMAT_MESSAGE_IGNORE_INSERTS (the only safe way to format a message whose arguments we
// do not have) the system's text keeps its inserts as written: "Bad EXE format for %1." Each
// insert, "%1" to "%99" with an optional "!printf-format!", becomes "it" ("It" where it starts
// the text), which reads as a sentence in the file and module messages that use them. Line
// breaks inside a message become blanks, so an error stays one line.
std::string fillInserts(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char c = text[i];
    if (c == '%' && i + 1 < text.size() && text[i + 1] >= '1' && text[i + 1] <= '9') {
      i += 2;
      if (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
      if (i < text.size() && text[i] == '!') {
        std::size_t end = text.find('!', i + 1);
        i = end == std::string::npos ? text.size() : end + 1;
      }
      out += out.empty() ? "It" : "it";
      continue;
    }
    if (c == '\r' || c == '\n') {
      if (!out.empty() && out.back() != ' ') out += ' ';
      ++i;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

}  // namespace

std::string systemMessage(unsigned long code) {
  wchar_t* buffer = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string message;
  if (n && buffer) message = fillInserts(narrow(std::wstring_view(buffer, n)));
  if (buffer) LocalFree(buffer);
  while (!message.empty() && (message.back() == ' ' || message.back() == '.')) {
    message.pop_back();
  }
  if (message.empty()) message = "Windows error " + std::to_string(code);
  return message;
}

}  // namespace varlow::platform
