/*
 * Inflates gzip data on demand: a read refills a fixed input buffer from the wrapped source only
 * when zlib has used up the previous piece, and zlib writes straight into the caller's buffer. The
 * zlib state, its unread input and the member flag persist between calls, so a read resumes where
 * the last one stopped.
 */
#include "transport/gzip_reader.hpp"

#include <algorithm>
#include <climits>
#include <string>

namespace varlow {
namespace {

constexpr std::size_t kInputSize = 16 * 1024;
// 16 + the largest window: a gzip header and trailer, never a bare zlib stream.
constexpr int kGzipWindowBits = 16 + MAX_WBITS;

}  // namespace

GzipReader::GzipReader(std::unique_ptr<ByteSource> compressed)
    : compressed_(std::move(compressed)), input_(kInputSize) {}

// inflateEnd is due only after inflateInit2 has succeeded, which the first non-empty read
// attempts.
GzipReader::~GzipReader() {
  if (initialised_) inflateEnd(&zs_);
}

Result<std::size_t> GzipReader::read(std::span<std::uint8_t> buffer, const Deadline& deadline) {
  if (done_ || buffer.empty()) return 0;
  if (!initialised_) {
    if (inflateInit2(&zs_, kGzipWindowBits) != Z_OK) {
      return fail("gzip: cannot start the decoder: out of memory");
    }
    initialised_ = true;
  }
  // zlib counts in uInt; a larger buffer is filled over several calls.
  const auto room = static_cast<uInt>(std::min<std::size_t>(buffer.size(), UINT_MAX));
  for (;;) {
    if (zs_.avail_in == 0 && !input_ended_) {
      auto n = compressed_->read(input_, deadline);
      if (!n) return fail(std::move(n.error()));
      if (*n == 0) {
        input_ended_ = true;
      } else {
        zs_.next_in = input_.data();
        zs_.avail_in = static_cast<uInt>(*n);
      }
    }
    if (zs_.avail_in == 0 && input_ended_) {
      // The end of the stream is only allowed between members.
      if (in_member_) return fail(std::string(kUnexpectedEof), ErrorCode::kResponseIncomplete);
      done_ = true;
      return 0;
    }
    zs_.next_out = buffer.data();
    zs_.avail_out = room;
    in_member_ = true;
    const int rc = inflate(&zs_, Z_NO_FLUSH);
    const std::size_t produced = room - zs_.avail_out;
    if (rc == Z_STREAM_END) {
      in_member_ = false;
      // inflateReset leaves next_in and avail_in alone, so bytes already buffered behind the
      // trailer are decoded as the next member.
      inflateReset(&zs_);
    } else if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT) {
      return fail(std::string("gzip: corrupt data: ") + (zs_.msg ? zs_.msg : "invalid stream"),
                  ErrorCode::kResponseIncomplete);
    } else if (rc == Z_MEM_ERROR) {
      return fail("gzip: out of memory");
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return fail("gzip: decoder failure " + std::to_string(rc));
    }
    // A header or trailer can use up input without yielding output; returning 0 then would signal
    // the end of the stream.
    if (produced > 0) return produced;
  }
}

}  // namespace varlow
