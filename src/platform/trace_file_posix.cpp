#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/trace_file.hpp"

namespace varlow::platform {
namespace {

class FileTarget : public TraceTarget {
 public:
  explicit FileTarget(int fd) : fd_(fd) {}
  ~FileTarget() override { ::close(fd_); }
  FileTarget(const FileTarget&) = delete;
  FileTarget& operator=(const FileTarget&) = delete;

  // Opened with O_APPEND, so every write lands at the end of the file.
  bool write(std::string_view bytes) noexcept override {
    while (!bytes.empty()) {
      const ssize_t done = ::write(fd_, bytes.data(), bytes.size());
      if (done < 0 && errno == EINTR) continue;
      if (done <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(done));
    }
    return true;
  }

 private:
  int fd_;
};

}  // namespace

std::unique_ptr<TraceTarget> openTraceFile(const std::string& where) {
  // O_NONBLOCK so that a FIFO without a reader fails at once (ENXIO) instead of waiting for
  // one, and a device does not wait for its carrier; O_NOCTTY so that a terminal never becomes
  // ours. Only a regular file is kept: anything else could hold a write.
  const int fd = ::open(where.c_str(),
                        O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
  if (fd < 0) return nullptr;
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<FileTarget>(fd);
}

}  // namespace varlow::platform
