#include <windows.h>

#include <algorithm>

#include "platform/trace_file.hpp"
#include "platform/wide_text.hpp"

namespace varlow::platform {
namespace {

class FileTarget : public TraceTarget {
 public:
  explicit FileTarget(HANDLE file) : file_(file) {}
  ~FileTarget() override { CloseHandle(file_); }
  FileTarget(const FileTarget&) = delete;
  FileTarget& operator=(const FileTarget&) = delete;

  // Opened with append access only, so every write lands at the end of the file.
  bool write(std::string_view bytes) noexcept override {
    while (!bytes.empty()) {
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 20));
      DWORD done = 0;
      if (!WriteFile(file_, bytes.data(), chunk, &done, nullptr) || done == 0) return false;
      bytes.remove_prefix(done);
    }
    return true;
  }

 private:
  HANDLE file_;
};

}  // namespace

std::unique_ptr<TraceTarget> openTraceFile(const std::string& where) {
  auto path = widen(where);
  if (!path) return nullptr;
  // A named pipe without a free instance fails at once (ERROR_PIPE_BUSY) rather than waiting;
  // whatever opens is kept only when it is a file on a disk, not a pipe, a console or a device
  // (CON, NUL, COM1), any of which could hold a write.
  HANDLE file = CreateFileW(path->c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return nullptr;
  if (GetFileType(file) != FILE_TYPE_DISK) {
    CloseHandle(file);
    return nullptr;
  }
  return std::make_unique<FileTarget>(file);
}

}  // namespace varlow::platform
