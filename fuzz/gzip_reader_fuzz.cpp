// Decodes arbitrary bytes as a gzip body, read up to a limit of 1 MiB + 1 the way a response body
// is read under its limit. The first four bytes pick the sizes of the pieces the compressed
// source hands out and of the reads; the rest is the compressed data. Whatever arrives, each
// read ends with bytes, the end or an error value; no read gives more than its buffer holds, the
// total never passes the limit, the end stays the end, and the decoded bytes do not depend on how
// the input and the reads were cut: a second decoding, all in one piece, must agree.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "transport/gzip_reader.hpp"

namespace {

constexpr std::size_t kLimit = (std::size_t{1} << 20) + 1;

void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "gzip_reader_fuzz: %s\n", what);
    std::abort();
  }
}

// The compressed bytes, handed out in pieces of the sizes given, repeated.
class Pieces : public varlow::ByteSource {
 public:
  Pieces(std::string_view data, std::vector<std::size_t> sizes)
      : data_(data), sizes_(std::move(sizes)) {}
  varlow::Result<std::size_t> read(std::span<std::uint8_t> buffer,
                                   const varlow::Deadline&) override {
    const std::size_t n = std::min({buffer.size(), sizes_[reads_++ % sizes_.size()], data_.size()});
    std::memcpy(buffer.data(), data_.data(), n);
    data_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view data_;
  std::vector<std::size_t> sizes_;
  std::size_t reads_ = 0;
};

struct Decoded {
  bool failed = false;
  bool atLimit = false;
  std::string bytes;
};

Decoded decode(std::string_view data, std::vector<std::size_t> pieces, std::size_t readSize) {
  varlow::GzipReader reader(std::make_unique<Pieces>(data, std::move(pieces)));
  const varlow::Deadline none;
  static std::vector<std::uint8_t> buffer;  // kept between runs: the largest is the limit
  buffer.resize(readSize);
  Decoded out;
  while (out.bytes.size() < kLimit) {
    const std::size_t want = std::min(readSize, kLimit - out.bytes.size());
    auto n = reader.read(std::span(buffer).first(want), none);
    if (!n) {
      check(!n.error().text.empty(), "an error without a text");
      out.failed = true;
      return out;
    }
    check(*n <= want, "a read gave more than its buffer holds");
    if (*n == 0) {
      check(reader.read(std::span(buffer).first(1), none).value_or(1) == 0,
            "the end did not stay the end");
      return out;
    }
    out.bytes.append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
  check(out.bytes.size() == kLimit, "read past the limit");
  out.atLimit = true;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const std::size_t sizes[] = {1, 2, 7, 64, 512, 4096, 16384, 1 << 20};
  std::vector<std::size_t> pieces;
  for (std::size_t i = 0; i < 3; ++i) pieces.push_back(sizes[data[i] % 8]);
  // Reads of fewer than 64 bytes would take a million decoder calls to reach the limit.
  const std::size_t readSize = sizes[3 + data[3] % 5];
  const std::string_view compressed(reinterpret_cast<const char*>(data + 4), size - 4);

  const Decoded cut = decode(compressed, pieces, readSize);
  const Decoded whole = decode(compressed, {compressed.size() + 1}, kLimit);
  if (cut.atLimit || whole.atLimit) {
    // Both decoded at least up to where the shorter one stopped.
    const std::size_t common = std::min(cut.bytes.size(), whole.bytes.size());
    check(cut.bytes.compare(0, common, whole.bytes, 0, common) == 0,
          "the pieces changed the bytes");
    return 0;
  }
  check(cut.failed == whole.failed, "the pieces changed whether the data is valid");
  if (!cut.failed) check(cut.bytes == whole.bytes, "the pieces changed the bytes");
  return 0;
}
