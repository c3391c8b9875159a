#pragma once

// A gzip member of `copies` (at least one) times `text`, as a server's gzip-encoded answer
// carries it, at zlib's `level`. The copies are compressed as they are read, so a large
// repetition (a decompression bomb) costs no more memory than its compressed form.
// Header-only, for the test programs alone.

#include <zlib.h>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace varlow::test {

inline std::string gzip(std::string_view text, int level = Z_DEFAULT_COMPRESSION,
                        std::size_t copies = 1) {
  z_stream zs{};
  if (deflateInit2(&zs, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("gzip: deflateInit2 failed");
  }
  std::string out;
  unsigned char buffer[1 << 16];
  int rc = Z_OK;
  for (std::size_t i = 0; i < copies; ++i) {
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    zs.avail_in = static_cast<uInt>(text.size());
    const int flush = i + 1 == copies ? Z_FINISH : Z_NO_FLUSH;
    do {
      zs.next_out = buffer;
      zs.avail_out = sizeof buffer;
      rc = deflate(&zs, flush);
      out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - zs.avail_out);
    } while (zs.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
  }
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("gzip: deflate did not finish");
  return out;
}

}  // namespace varlow::test
