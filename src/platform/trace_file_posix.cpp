/*
 * Appends trace lines to a descriptor that openTraceFile opens and the sink then owns until its
 * destructor closes it.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/trace_file.hpp"

namespace varlow::platform {
namespace {

class FileSink : public LineSink {
 public:
  explicit FileSink(int fd) : fd_(fd) {}
  ~FileSink() override { ::close(fd_); }
  // A copy would close the same descriptor a second time.
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  void append(std::string_view line) noexcept override {
    while (!line.empty()) {
      const ssize_t done = ::write(fd_, line.data(), line.size());
      if (done < 0 && errno == EINTR) continue;
      // Any other error drops the rest of the line, since append has no way to report it.
      if (done <= 0) return;
      line.remove_prefix(static_cast<std::size_t>(done));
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
