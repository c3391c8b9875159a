/*
 * Reads standard input and writes the output streams through Win32 handles, bypassing the C
 * runtime's buffers. Each call fetches its handle anew and transfers pieces of at most 1 MiB until
 * the limit, the end of input or the end of the bytes is reached.
 */
#include "platform/stdio.hpp"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <string>

namespace varlow::platform {

void prepareStdio() {
  // Raw bytes both ways: no CR/LF translation, no end-of-file character.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
}

Result<SecretBuffer> readStdin(std::size_t limit) {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  if (in == nullptr || in == INVALID_HANDLE_VALUE) {
    return fail("read standard input: no standard input handle");
  }
  SecretBuffer buffer = SecretBuffer::uninitialized(limit);
  std::size_t total = 0;
  while (total < limit) {
    // ReadFile takes a 32-bit count, so the remainder is capped before the cast. With a limit of
    // 2,500,000 and full reads, the requests are 1,048,576, 1,048,576 and 402,848 bytes.
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(limit - total, 1u << 20));
    DWORD got = 0;
    if (!ReadFile(in, buffer.bytes().data() + total, chunk, &got, nullptr)) {
      DWORD err = GetLastError();
      if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) break;  // the writer closed
      buffer.shrinkTo(total);
      return fail("read standard input: system error " + std::to_string(err));
    }
    // A successful read of zero bytes is how a file reports its end; a closed pipe arrives as an
    // error above.
    if (got == 0) break;
    total += got;
  }
  buffer.shrinkTo(total);
  return buffer;
}

namespace {

bool writeAll(DWORD stream, std::string_view bytes) {
  HANDLE out = GetStdHandle(stream);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return false;
  while (!bytes.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 20));
    DWORD written = 0;
    if (!WriteFile(out, bytes.data(), chunk, &written, nullptr)) return false;
    bytes.remove_prefix(written);
  }
  return true;
}

}  // namespace

bool writeStdout(std::string_view bytes) { return writeAll(STD_OUTPUT_HANDLE, bytes); }

bool writeStderr(std::string_view bytes) { return writeAll(STD_ERROR_HANDLE, bytes); }

}  // namespace varlow::platform
