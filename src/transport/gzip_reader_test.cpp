#include "transport/gzip_reader.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>

#include "transport/http_client.hpp"

namespace varlow {
namespace {

// Hands out `data` in pieces and counts what it handed out.
class CountingSource : public ByteSource {
 public:
  CountingSource(std::string data, std::size_t* given) : data_(std::move(data)), given_(given) {}
  Result<std::size_t> read(std::span<std::uint8_t> buffer, const Deadline&) override {
    const std::size_t n = std::min({buffer.size(), data_.size() - *given_, std::size_t{4096}});
    std::memcpy(buffer.data(), data_.data() + *given_, n);
    *given_ += n;
    return n;
  }

 private:
  std::string data_;
  std::size_t* given_;
};

// One gzip member of `copies` times `text`.
std::string gzip(std::string_view text, std::size_t copies = 1) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8,
                         Z_DEFAULT_STRATEGY), Z_OK);
  std::string out;
  unsigned char buffer[1 << 16];
  for (std::size_t i = 0; i < copies; ++i) {
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    zs.avail_in = static_cast<uInt>(text.size());
    const int flush = i + 1 == copies ? Z_FINISH : Z_NO_FLUSH;
    int rc;
    do {
      zs.next_out = buffer;
      zs.avail_out = sizeof buffer;
      rc = deflate(&zs, flush);
      out.append(reinterpret_cast<char*>(buffer), sizeof buffer - zs.avail_out);
    } while (zs.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
  }
  deflateEnd(&zs);
  return out;
}

struct Decoded {
  std::string text;  // or the error
  std::size_t consumed = 0;
};

Decoded decode(std::string compressed, std::size_t limit = 1 << 20) {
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
  corrupt[12] ^= 0x55;
  std::string badChecksum = hello;
  badChecksum[badChecksum.size() - 6] ^= 1;
  struct Case { std::string name, compressed, want; };
  const Case cases[] = {
      {"one member", hello, "hello, gzip"},
      {"two members are one stream", gzip("one ") + gzip("two"), "one two"},
      {"no bytes at all", "", ""},
      {"a long body", gzip("0123456789", 100000), [] {
         std::string s;
         for (int i = 0; i < 100000; ++i) s += "0123456789";
         return s;
       }()},
      {"cut inside the data", hello.substr(0, hello.size() - 12), "error: unexpected EOF"},
      {"cut inside the trailer", hello.substr(0, hello.size() - 1), "error: unexpected EOF"},
      {"corrupt data", corrupt, "error: gzip: corrupt data: invalid distance too far back"},
      {"wrong checksum", badChecksum, "error: gzip: corrupt data: incorrect data check"},
      {"not gzip", "plain text", "error: gzip: corrupt data: incorrect header check"},
      {"garbage after a member", hello + "x", "error: unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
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
  EXPECT_LT(got.consumed, std::size_t{32 * 1024}) << "of " << bomb.size();
}

}  // namespace
}  // namespace varlow
