#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/trace_file.hpp"

namespace varlow::platform {
namespace {

class FileSink : public trace::Sink {
 public:
  explicit FileSink(int fd) : fd_(fd) {}
  ~FileSink() override { ::close(fd_); }
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  void write(std::chrono::nanoseconds since, std::string_view name,
             std::string_view text) noexcept override {
    try {
      const std::string bytes = trace::line(since, name, text);
      std::string_view left = bytes;
      while (!left.empty()) {
        const ssize_t done = ::write(fd_, left.data(), left.size());
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return;
        left.remove_prefix(static_cast<std::size_t>(done));
      }
    } catch (...) {
    }
  }

 private:
  int fd_;
};

}  // namespace

std::unique_ptr<trace::Sink> openTraceFile(const std::string& where) {
  const int fd = ::open(where.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  return std::make_unique<FileSink>(fd);
}

}  // namespace varlow::platform
