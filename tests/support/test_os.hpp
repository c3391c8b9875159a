#pragma once

// What the tests need from the operating system beyond the product's own platform layer, for
// Linux and Windows alike: the environment, temporary folders, the process id, and a look at the
// libraries loaded in this process.
//
//   test::setEnv("SOFTHSM2_CONF", path);           // for this process and the modules it loads
//   auto dir = test::makeTempDir("varlow-softhsm");  // a new, empty folder
//   test::libraryLoaded(test::shimPath());          // without loading it
//
// On Windows the environment is changed for the C runtime (which SoftHSM2 and the shim read with
// getenv) and for the process (which GetEnvironmentVariableW and child processes see) at once.

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN  // no wincrypt.h: its X509_NAME and others clash with OpenSSL's
#endif
#include <process.h>
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace varlow::test {

inline std::optional<std::string> getEnv(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

inline void setEnv(const char* name, const std::string& value) {
#ifdef _WIN32
  // An empty value would remove the variable in the C runtime: Windows has no empty variables.
  _putenv_s(name, value.c_str());
#else
  ::setenv(name, value.c_str(), 1);
#endif
}

inline void unsetEnv(const char* name) {
#ifdef _WIN32
  _putenv_s(name, "");
#else
  ::unsetenv(name);
#endif
}

// Puts back what getEnv returned earlier.
inline void restoreEnv(const char* name, const std::optional<std::string>& value) {
  if (value) {
    setEnv(name, *value);
  } else {
    unsetEnv(name);
  }
}

inline long processId() {
#ifdef _WIN32
  return static_cast<long>(_getpid());
#else
  return static_cast<long>(::getpid());
#endif
}

// A new empty folder under the system's temporary folder: "<prefix>-<pid>-<n>-<time>".
inline std::filesystem::path makeTempDir(std::string_view prefix) {
  static std::atomic<unsigned> counter{0};
  const auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    auto dir = base / (std::string(prefix) + "-" + std::to_string(processId()) + "-" +
                       std::to_string(counter++) + "-" + std::to_string(stamp % 1000000));
    std::error_code error;
    if (std::filesystem::create_directory(dir, error)) return dir;
  }
  throw std::runtime_error("cannot create a temporary folder under " + base.string());
}

// One argument of a Windows command line, as the C runtime (and Wine, for a Linux program) splits
// it again: quoted when it holds a blank or a quote, with the backslashes before a quote doubled.
inline std::string commandLineArgument(const std::string& argument) {
  if (!argument.empty() && argument.find_first_of(" \t\"") == std::string::npos) return argument;
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  return out + "\"";
}

// A new empty folder whose path Linux programs started by the test read the same: under Wine
// "/tmp/..." (drive Z:, the Linux root, being the current drive), elsewhere makeTempDir's.
// Give Linux programs its generic_string() forms.
inline std::filesystem::path makeSharedTempDir(std::string_view prefix) {
#ifdef _WIN32
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path dir = "/tmp/" + std::string(prefix) + "-" + std::to_string(processId()) +
                                "-" + std::to_string(counter++);
    std::error_code error;
    if (std::filesystem::create_directory(dir, error)) return dir;
  }
  throw std::runtime_error("cannot create a temporary folder under /tmp");
#else
  return makeTempDir(prefix);
#endif
}

#ifdef _WIN32
inline std::wstring wideOf(const std::string& text) {
  std::wstring out(text.size() + 1, L'\0');
  int n =
      MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out.data(), static_cast<int>(out.size()));
  out.resize(n > 0 ? static_cast<std::size_t>(n - 1) : 0);
  return out;
}
#endif

// Whether this Windows program runs under Wine, whose system libraries differ from Windows' in
// a few places the tests name (Wine exports wine_get_version from its ntdll).
inline bool underWine() {
#ifdef _WIN32
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

// Whether the library is loaded in this process, without loading it.
inline bool libraryLoaded(const std::string& path) {
#ifdef _WIN32
  return GetModuleHandleW(wideOf(path).c_str()) != nullptr;
#else
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle) ::dlclose(handle);
  return handle != nullptr;
#endif
}

// A library loaded for the test's own use (one reference, released at the end of scope).
class TestLibrary {
 public:
  explicit TestLibrary(const std::string& path) {
#ifdef _WIN32
    handle_ = reinterpret_cast<void*>(LoadLibraryW(wideOf(path).c_str()));
#else
    handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
#endif
  }
  ~TestLibrary() {
    if (!handle_) return;
#ifdef _WIN32
    FreeLibrary(static_cast<HMODULE>(handle_));
#else
    ::dlclose(handle_);
#endif
  }
  TestLibrary(const TestLibrary&) = delete;
  TestLibrary& operator=(const TestLibrary&) = delete;

  explicit operator bool() const { return handle_ != nullptr; }
  void* symbol(const char* name) const {
    if (!handle_) return nullptr;
#ifdef _WIN32
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name));
#else
    return ::dlsym(handle_, name);
#endif
  }

 private:
  void* handle_ = nullptr;
};

// The file of the executable or library that holds `address`.
inline std::string libraryPathOf(const void* address) {
#ifdef _WIN32
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          static_cast<LPCWSTR>(address), &module)) {
    return {};
  }
  wchar_t path[MAX_PATH * 4];
  DWORD n = GetModuleFileNameW(module, path, static_cast<DWORD>(std::size(path)));
  std::string out;
  if (n == 0) return out;
  int size =
      WideCharToMultiByte(CP_UTF8, 0, path, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
  out.resize(static_cast<std::size_t>(size));
  WideCharToMultiByte(CP_UTF8, 0, path, static_cast<int>(n), out.data(), size, nullptr, nullptr);
  return out;
#else
  Dl_info info{};
  if (::dladdr(address, &info) == 0 || info.dli_fname == nullptr) return {};
  return info.dli_fname;
#endif
}

}  // namespace varlow::test
