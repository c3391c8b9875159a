/*
 * Implements the DynamicLibrary loader on dlopen, dlsym and dlclose, with a null handle meaning
 * nothing is loaded.
 */
#include <dlfcn.h>

#include <utility>

#include "platform/dynlib.hpp"

namespace varlow::platform {

Result<DynamicLibrary> DynamicLibrary::open(const std::string& path) {
  // Clears any older error, so the message read below belongs to this dlopen.
  dlerror();
  // RTLD_LOCAL: a module's symbols must not satisfy another library's references.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* message = dlerror();
    return fail(message ? message : "dlopen failed");
  }
  return DynamicLibrary(handle);
}

void* DynamicLibrary::symbol(const char* name) const {
  if (!handle_) return nullptr;
  return dlsym(handle_, name);
}

void DynamicLibrary::close() {
  // Nulls the handle so the destructor cannot unload it twice.
  if (handle_) dlclose(std::exchange(handle_, nullptr));
}

}  // namespace varlow::platform
