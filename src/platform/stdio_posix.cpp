/*
 * Moves bytes between the standard streams and memory with raw POSIX calls, carrying on after
 * partial transfers and interrupted calls. prepareStdio has to run before anything else opens a
 * descriptor, because it notes whether standard input was closed and readStdin relies on that
 * note.
 */
#include "platform/stdio.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace varlow::platform {
namespace {

// Set when descriptor 0 was found closed. Without it readStdin would read the /dev/null put there
// and report empty input as a success.
bool stdin_missing = false;

bool descriptorOpen(int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

}  // namespace

void prepareStdio() {
  // A caller that closed its read end must not be able to kill us before the line is written.
  signal(SIGPIPE, SIG_IGN);
  // Ascending order matters: with 0 and 2 both closed, 0 is filled first, so the open for 2 cannot
  // land on 0.
  for (int fd = 0; fd <= 2; ++fd) {
    if (descriptorOpen(fd)) continue;
    if (fd == 0) stdin_missing = true;
    // open() returns the lowest free descriptor, which is this one.
    int held = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (held != fd && held >= 0) close(held);
  }
}

Result<SecretBuffer> readStdin(std::size_t limit) {
  if (stdin_missing) return fail("read standard input: descriptor is closed");
  SecretBuffer buffer = SecretBuffer::uninitialized(limit);
  std::size_t total = 0;
  while (total < limit) {
    ssize_t n = read(STDIN_FILENO, buffer.bytes().data() + total, limit - total);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      buffer.shrinkTo(total);
      return fail(std::string("read standard input: ") + std::strerror(err));
    }
    total += static_cast<std::size_t>(n);
  }
  buffer.shrinkTo(total);
  return buffer;
}

namespace {

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

bool writeStdout(std::string_view bytes) { return writeAll(STDOUT_FILENO, bytes); }

bool writeStderr(std::string_view bytes) { return writeAll(STDERR_FILENO, bytes); }

}  // namespace varlow::platform
