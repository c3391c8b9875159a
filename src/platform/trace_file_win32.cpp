/*
 * Appends trace lines to a file handle that openTraceFile opens and the sink then owns until its
 * destructor closes it.
 */
#include <windows.h>

#include "platform/trace_file.hpp"
#include "platform/wide_text.hpp"

namespace varlow::platform {
namespace {

class FileSink : public LineSink {
 public:
  explicit FileSink(HANDLE file) : file_(file) {}
  ~FileSink() override { CloseHandle(file_); }
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  // Opened with append access only, so every write lands at the end of the file, whole.
  void append(std::string_view line) noexcept override {
    DWORD done = 0;
    (void)WriteFile(file_, line.data(), static_cast<DWORD>(line.size()), &done, nullptr);
  }

 private:
  HANDLE file_;
};

}  // namespace

std::unique_ptr<trace::Sink> openTraceFile(const std::string& where) {
  // CreateFileW needs UTF-16; a path that widen cannot convert ends like a file that cannot be
  // opened.
  auto path = widen(where);
  if (!path) return nullptr;
  // The share flags let others read or write the file while the trace is open, and OPEN_ALWAYS
  // keeps existing contents.
  HANDLE file = CreateFileW(path->c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return nullptr;
  return std::make_unique<FileSink>(file);
}

}  // namespace varlow::platform
