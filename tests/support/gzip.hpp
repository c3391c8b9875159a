#pragma once

// A gzip member of `text`, as a server's gzip-encoded answer carries it, at zlib's `level`.
// Header-only, for the test programs alone.

#include <zlib.h>

#include <stdexcept>
#include <string>
#include <string_view>

namespace varlow::test {

inline std::string gzip(std::string_view text, int level = Z_DEFAULT_COMPRESSION) {
  std::string out(compressBound(static_cast<uLong>(text.size())) + 32, '\0');
  z_stream zs{};
  if (deflateInit2(&zs, level, Z_DEFLATED, 16 + MAX_WBITS, 8,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("gzip: deflateInit2 failed");
  }
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("gzip: deflate did not finish");
  return out;
}

}  // namespace varlow::test
