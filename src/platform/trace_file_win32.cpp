#include <windows.h>

#include "platform/trace_file.hpp"
#include "platform/wide_text.hpp"

namespace varlow::platform {
namespace {

class FileSink : public trace::Sink {
 public:
  explicit FileSink(HANDLE file) : file_(file) {}
  ~FileSink() override { CloseHandle(file_); }
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  // Opened with append access only, so every write lands at the end of the file, whole.
  void write(std::chrono::nanoseconds since, std::string_view name,
             std::string_view text) noexcept override {
    try {
      const std::string bytes = trace::line(since, name, text);
      DWORD done = 0;
      (void)WriteFile(file_, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr);
    } catch (...) {
    }
  }

 private:
  HANDLE file_;
};

}  // namespace

std::unique_ptr<trace::Sink> openTraceFile(const std::string& where) {
  auto path = widen(where);
  if (!path) return nullptr;
  HANDLE file = CreateFileW(path->c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return nullptr;
  return std::make_unique<FileSink>(file);
}

}  // namespace varlow::platform
