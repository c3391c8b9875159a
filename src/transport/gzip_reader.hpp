#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/deadline.hpp"
#include "base/error.hpp"
#include "transport/byte_stream.hpp"

namespace varlow {

// Decodes a gzip stream (RFC 1952; several members one after the other are one stream) while
// it is read: each read inflates no more than the caller's buffer holds, so a caller that stops
// at a limit never has more than that in memory, however far the data would expand. A body
// with no bytes at all decodes to nothing. Errors: "gzip: corrupt data: <zlib's reason>",
// "unexpected EOF" when the compressed bytes end inside a member, and the source's own.
class GzipReader : public ByteSource {
 public:
  explicit GzipReader(std::unique_ptr<ByteSource> compressed);
  ~GzipReader() override;
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  Result<std::size_t> read(std::span<std::uint8_t> buffer, const Deadline& deadline) override;

 private:
  std::unique_ptr<ByteSource> compressed_;
  std::vector<std::uint8_t> input_;
  z_stream zs_{};
  bool initialised_ = false;
  bool in_member_ = false;    // inflate has taken bytes of a member that has not ended yet
  bool input_ended_ = false;  // the compressed source is at its end
  bool done_ = false;
};

}  // namespace varlow
