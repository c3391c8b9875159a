#pragma once

#include <string>
#include <utility>

#include "base/error.hpp"

namespace varlow::platform {

// A dynamic library loaded at run time (dlopen / LoadLibraryW). Move-only; the library is
// unloaded when the owner ends or calls close().
class DynamicLibrary {
 public:
  DynamicLibrary() = default;
  // Loads the library at `path` (UTF-8). The error text is the operating system's message.
  static Result<DynamicLibrary> open(const std::string& path);

  // Moving hands the library over; the moved-from object holds none. Shared by every platform:
  // only open(), symbol() and close() differ.
  DynamicLibrary(DynamicLibrary&& other) noexcept
      : handle_(std::exchange(other.handle_, nullptr)) {}
  DynamicLibrary& operator=(DynamicLibrary&& other) noexcept {
    if (this != &other) {
      close();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;
  ~DynamicLibrary() { close(); }

  bool loaded() const { return handle_ != nullptr; }
  // The address of an exported function, or null when the library does not export it.
  void* symbol(const char* name) const;
  // Unloads the library; nothing happens when none is loaded.
  void close();

 private:
  explicit DynamicLibrary(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};

}  // namespace varlow::platform
