// Reads arbitrary bytes as an HTTP response, head and body, handed out in pieces of a size the
// first byte picks, for a GET or a HEAD, with or without gzip decoding. Whatever arrives, the
// reader ends with a response or an error; for a response, the status is final, every header
// key is canonical and a token, no value holds a control byte or surrounding blanks, and a body
// framed by Content-Length has exactly that length when it is read without an error.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "transport/gzip_reader.hpp"
#include "transport/http_headers.hpp"
#include "transport/http_response.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

class Wire : public varlow::ByteStream {
 public:
  Wire(std::string_view data, std::size_t piece) : data_(data), piece_(piece) {}
  varlow::Result<std::size_t> read(std::span<std::uint8_t> buffer,
                                   const varlow::Deadline&) override {
    const std::size_t n = std::min({buffer.size(), piece_, data_.size()});
    std::memcpy(buffer.data(), data_.data(), n);
    data_.remove_prefix(n);
    return n;
  }
  varlow::Result<void> writeAll(std::span<const std::uint8_t>, const varlow::Deadline&) override {
    return {};
  }
  bool wroteAny() const override { return false; }
  int protocolVersion() const override { return 0; }

 private:
  std::string_view data_;
  std::size_t piece_;
};

bool tokenChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  const std::string_view wire(reinterpret_cast<const char*>(data + 1), size - 1);
  const bool head = flags & 1;
  const bool gzip = flags & 2;
  static constexpr std::size_t kPieces[] = {1, 3, 64, 1 << 16};
  varlow::BufferedStream in(std::make_unique<Wire>(wire, kPieces[(flags >> 2) & 3]));
  const varlow::Deadline none;

  auto response = varlow::readResponseHead(in, none);
  if (!response) return 0;
  check(response->status >= 100 && response->status <= 999);
  check(response->status >= 200 || response->status == 101);
  for (const varlow::HttpHeader& h : response->headers.entries()) {
    check(!h.key.empty() && h.key == varlow::canonicalHeaderKey(h.key));
    for (unsigned char c : h.key) check(tokenChar(c));
    for (unsigned char c : h.value) check(c == '\t' || (c >= 0x20 && c != 0x7f));
    if (!h.value.empty()) {
      check(h.value.front() != ' ' && h.value.front() != '\t');
      check(h.value.back() != ' ' && h.value.back() != '\t');
    }
  }

  auto body = varlow::bodyFraming(in, head ? "HEAD" : "GET", *response);
  if (!body) return 0;
  std::unique_ptr<varlow::ByteSource> source = std::move(*body);
  if (gzip) source = std::make_unique<varlow::GzipReader>(std::move(source));
  std::uint8_t buffer[4096];
  std::size_t total = 0;
  for (;;) {
    auto n = source->read(buffer, none);
    if (!n) return 0;
    if (*n == 0) break;
    check(*n <= sizeof buffer);
    total += *n;
    if (total > (std::size_t{8} << 20)) return 0;
  }
  const bool framedByLength = !head && !gzip && response->status != 204 &&
                              response->status != 304 && response->status >= 200 &&
                              response->headers.values("Transfer-Encoding").empty();
  if (auto length = response->headers.get("Content-Length"); framedByLength && length) {
    // The framing accepted it, so it is digits, possibly with blanks around and zeros before.
    std::uint64_t expected = 0;
    for (char c : *length) {
      if (c >= '0' && c <= '9') expected = expected * 10 + static_cast<std::uint64_t>(c - '0');
    }
    check(expected == total);
  }
  return 0;
}
