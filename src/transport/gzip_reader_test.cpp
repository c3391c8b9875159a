/*
 * Runs compressed strings through a counting source, a GzipReader and an HttpBody, and compares
 * the text or error that comes out. One test walks a table of whole, joined, cut and damaged
 * streams; the other uses the count of consumed bytes to show that a limit also stops the reading
 * of compressed input.
 */
#include "transport/gzip_reader.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>

#include "support/gzip.hpp"
#include "transport/http_client.hpp"

namespace varlow {
namespace {

// Hands out `data` in pieces and counts what it handed out.
class CountingSource : public ByteSource {
 public:
  CountingSource(std::string data, std::size_t* given) : data_(std::move(data)), given_(given) {}
  Result<std::size_t> read(std::span<std::uint8_t> buffer, const Deadline&) override {
    // The shared counter doubles as the read position, so it has to start at zero.
    const std::size_t n = std::min({buffer.size(), data_.size() - *given_, std::size_t{4096}});
    std::memcpy(buffer.data(), data_.data() + *given_, n);
    *given_ += n;
    return n;
  }

 private:
  std::string data_;
  std::size_t* given_;
};

// One gzip member of `copies` times `text`, compressed as tightly as zlib can.
std::string gzip(std::string_view text, std::size_t copies = 1) {
  return test::gzip(text, Z_BEST_COMPRESSION, copies);
}

struct Decoded {
  std::string text;  // or the error
  std::size_t consumed = 0;
};

Decoded decode(std::string compressed, std::size_t limit = 1 << 20) {
  // Declared before the body, so the counter outlives the source that writes to it.
  Decoded out;
  HttpBody body(nullptr,
                std::make_unique<GzipReader>(
                    std::make_unique<CountingSource>(std::move(compressed), &out.consumed)),
                Deadline::none());
  auto text = readUpTo(body, limit);
  out.text = text ? *text : "error: " + text.error().text;
  return out;
}

TEST(GzipReader, Cases) {
  const std::string hello = gzip("hello, gzip");
  std::string corrupt = hello;
  // Index 12 is past the ten-byte fixed header.
  corrupt[12] ^= 0x55;
  std::string bad_checksum = hello;
  // The eight-byte trailer holds the CRC-32, then the length; the sixth byte from the end belongs
  // to the CRC.
  bad_checksum[bad_checksum.size() - 6] ^= 1;
  struct Case {
    std::string name, compressed, want;
  };
  // The lone "x" is taken as the start of another member, whose header check needs two bytes,
  // hence the end-of-file error.
  const Case cases[] = {
      {"one member", hello, "hello, gzip"},
      {"two members are one stream", gzip("one ") + gzip("two"), "one two"},
      {"no bytes at all", "", ""},
      {"a long body", gzip("0123456789", 100000),
       [] {
         std::string s;
         for (int i = 0; i < 100000; ++i) s += "0123456789";
         return s;
       }()},
      {"cut inside the data", hello.substr(0, hello.size() - 12), "error: unexpected EOF"},
      {"cut inside the trailer", hello.substr(0, hello.size() - 1), "error: unexpected EOF"},
      {"corrupt data", corrupt, "error: gzip: corrupt data: invalid distance too far back"},
      {"wrong checksum", bad_checksum, "error: gzip: corrupt data: incorrect data check"},
      {"not gzip", "plain text", "error: gzip: corrupt data: incorrect header check"},
      {"garbage after a member", hello + "x", "error: unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing 200 characters keeps a failure of the long body readable; the second decode checks
    // the full length.
    EXPECT_EQ(decode(c.compressed).text.substr(0, 200), c.want.substr(0, 200));
    EXPECT_EQ(decode(c.compressed, 100 << 20).text.size(), c.want.size());
  }
}

TEST(GzipReader, ABombStopsAtTheLimitWithoutInflatingTheRest) {
  // 256 MiB of zeros in about 250 KiB.
  const std::string zeros(1 << 20, '\0');
  const std::string bomb = gzip(zeros, 256);
  constexpr std::size_t kLimit = (1 << 20) + 1;
  const Decoded got = decode(bomb, kLimit);
  EXPECT_EQ(got.text.size(), kLimit);
  // The source hands out at most 4096 bytes at a time, so seven full pieces, 28672 bytes, still
  // pass and eight do not.
  EXPECT_LT(got.consumed, std::size_t{32 * 1024}) << "of " << bomb.size();
}

}  // namespace
}  // namespace varlow
