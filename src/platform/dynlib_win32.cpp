/*
 * Wraps the Win32 loader calls: open() takes one reference with LoadLibraryW, and close() gives it
 * back with one FreeLibrary.
 */
#include <windows.h>

#include <utility>

#include "platform/dynlib.hpp"
#include "platform/wide_text.hpp"

namespace varlow::platform {

Result<DynamicLibrary> DynamicLibrary::open(const std::string& path) {
  auto wide = widen(path);
  if (!wide) return fail(wide.error());
  HMODULE module = LoadLibraryW(wide->c_str());
  if (!module) return fail(systemMessage(GetLastError()));
  return DynamicLibrary(reinterpret_cast<void*>(module));
}

void* DynamicLibrary::symbol(const char* name) const {
  if (!handle_) return nullptr;
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name));
}

void DynamicLibrary::close() {
  // The exchange clears handle_ before the library is freed, so a repeated close() does nothing.
  if (handle_) FreeLibrary(static_cast<HMODULE>(std::exchange(handle_, nullptr)));
}

}  // namespace varlow::platform
