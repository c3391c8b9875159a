#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/deadline.hpp"
#include "base/error.hpp"
#include "transport/byte_stream.hpp"
#include "transport/http_headers.hpp"

namespace varlow {

// The most a response's status lines and header sections may take together (interim responses
// included), and the same again for a chunked body's trailers. Header fields are held, so each
// counts its bytes and also 256 for what holding it costs: 1 MiB of header fields never takes
// much more than 1 MiB of memory. Trailers are dropped as they are read and count their bytes.
inline constexpr std::size_t kMaxHeaderBytes = 1 << 20;

// A connection read through a buffer, so the head can be read line by line and the body in
// blocks. Owns the connection.
class BufferedStream {
 public:
  explicit BufferedStream(std::unique_ptr<ByteStream> stream);

  ByteStream& stream() { return *stream_; }
  // Buffered bytes first, then the connection's; 0 at its end.
  Result<std::size_t> read(std::span<std::uint8_t> buffer, const Deadline& deadline);
  // One line ended by a line feed, without it and without a carriage return before it. Nothing
  // when the stream ends before the line's first byte; "unexpected EOF" when it ends inside the
  // line; `too_long` when the line with its end would take more than `limit` bytes.
  Result<std::optional<std::string>> readLine(std::size_t limit, std::string_view too_long,
                                              const Deadline& deadline);

 private:
  Result<bool> fill(const Deadline& deadline);  // false at the end of the stream

  std::unique_ptr<ByteStream> stream_;
  std::vector<std::uint8_t> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// A response's status and headers (keys canonical, repeated keys kept in order).
struct ResponseHead {
  int status = 0;
  HttpHeaders headers;
};

// Reads the status line ("HTTP/1.x" and a three-digit status) and the header section, skipping
// interim 1xx responses other than 101. Errors: "malformed HTTP response \"<line>\"",
// "malformed HTTP status code \"<code>\"", "malformed MIME header line", "server response
// headers exceeded 1048576 bytes", "too many 1xx informational responses", "server closed the
// connection before sending a response", "unexpected EOF" and the connection's own.
Result<ResponseHead> readResponseHead(BufferedStream& in, const Deadline& deadline);

// The body's framing from the request method, the status and the headers: none for HEAD, 1xx,
// 204 and 304; chunked (trailers read and dropped); Content-Length; otherwise the rest of the
// connection. The source reads from `in`, which must outlive it. Errors (the framing is never
// guessed): a Transfer-Encoding other than chunked, several Content-Length values that differ,
// a Content-Length that is not a number. The source's own read errors: "unexpected EOF" when
// the body ends before its length or last chunk, "malformed chunked encoding: ...", "malformed
// MIME header line" for a trailer that is not a field line.
Result<std::unique_ptr<ByteSource>> bodyFraming(BufferedStream& in, std::string_view method,
                                                const ResponseHead& head);

}  // namespace varlow
