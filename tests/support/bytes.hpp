#pragma once

// Bytes as the tests write and read them: text handed to a writer, and everything a connection
// sends until it closes. Header-only, for the test programs alone.

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/deadline.hpp"
#include "base/error.hpp"

namespace varlow::test {

// The bytes of `text`, for a write.
inline std::span<const std::uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Everything `connection` (a TLS connection, a socket) sends until its peer closes, each read
// under a deadline of its own; the first failed read is the answer.
template <class Connection>
Result<std::string> readToEnd(Connection& connection,
                              std::chrono::milliseconds perRead = std::chrono::seconds(10)) {
  std::string answer;
  std::uint8_t buffer[4096];
  for (;;) {
    auto got = connection.read(buffer, Deadline::after(perRead));
    if (!got) return fail(std::move(got.error()));
    if (*got == 0) return answer;
    answer.append(buffer, buffer + *got);
  }
}

}  // namespace varlow::test
