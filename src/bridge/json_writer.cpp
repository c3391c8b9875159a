#include "bridge/json_writer.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>

#include "base/ascii.hpp"
#include "base/utf8.hpp"

namespace varlow {
namespace {

enum ByteAction : unsigned char {
  kCopy,         // written as it is
  kShortEscape,  // a backslash and one letter
  kHexEscape,    // \u00XX
  kNonAscii,     // the start of a UTF-8 sequence, or a byte that cannot be decoded
};

constexpr auto kShortLetters = [] {
  std::array<char, 256> t{};
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();

// What each ASCII byte is written as, padded to eight bytes so that it can be stored with one
// fixed-size copy whatever its length.
struct AsciiOutput {
  char bytes[8];
  unsigned char length;
};

// How each byte is written under one JsonEscaping.
struct Escapes {
  std::array<unsigned char, 256> actions;
  std::array<AsciiOutput, 128> outputs;
  bool lineSeparators;  // U+2028 and U+2029 escaped
};

constexpr Escapes makeEscapes(JsonEscaping escaping) {
  Escapes e{};
  auto& t = e.actions;
  for (int c = 0; c < 0x20; ++c) t[c] = kHexEscape;
  for (int c = 0x80; c < 0x100; ++c) t[c] = kNonAscii;
  t['"'] = t['\\'] = kShortEscape;
  if (escaping == JsonEscaping::kEmbeddable) {
    for (unsigned char c : {'\b', '\t', '\n', '\f', '\r'}) t[c] = kShortEscape;
    for (unsigned char c : {'<', '>', '&'}) t[c] = kHexEscape;
  }
  for (int c = 0; c < 128; ++c) {
    AsciiOutput& o = e.outputs[c];
    if (t[c] == kCopy) {
      o.bytes[0] = static_cast<char>(c);
      o.length = 1;
    } else if (t[c] == kShortEscape) {
      o.bytes[0] = '\\';
      o.bytes[1] = kShortLetters[c];
      o.length = 2;
    } else {
      const char hex[] = {'\\', 'u', '0', '0', kLowerHexDigits[c >> 4], kLowerHexDigits[c & 0x0F]};
      for (int i = 0; i < 6; ++i) o.bytes[i] = hex[i];
      o.length = 6;
    }
  }
  e.lineSeparators = escaping == JsonEscaping::kEmbeddable;
  return e;
}

template <JsonEscaping E>
inline constexpr Escapes kEscapes = makeEscapes(E);

// High bit set in a byte of the result where `word` has a byte that is not copied as it is
// under the most escaping table (every table copies a subset of what this lets through). Only
// the lowest marked byte is sure to be one, which is all the caller uses.
constexpr std::uint64_t unsafeBytes(std::uint64_t word) {
  return bytesEqual(word, '"') | bytesEqual(word, '\\') | bytesEqual(word, '<') |
         bytesEqual(word, '>') | bytesEqual(word, '&') | bytesBelow(word, 0x20) |
         (word & kHighBits);
}

// Every input byte yields at most this many output bytes (\u003c for '<', U+FFFD for one bad
// byte is 3, U+2028 is 3 bytes written as 6).
constexpr std::size_t kMaxExpansion = 6;
// Slack behind the guaranteed room: eight bytes are stored before their length is known.
constexpr std::size_t kSlack = 8;

template <JsonEscaping E>
class ChunkWriter {
 public:
  static constexpr std::size_t kChunkSize = 64 * 1024;

  explicit ChunkWriter(ByteSink& sink) : sink_(sink), buffer_(new char[kChunkSize]) {}

  void raw(std::string_view bytes) {
    while (!bytes.empty()) {
      if (used_ == kChunkSize) flush();
      const std::size_t n = std::min(bytes.size(), kChunkSize - used_);
      std::memcpy(buffer_.get() + used_, bytes.data(), n);
      used_ += n;
      bytes.remove_prefix(n);
    }
  }

  void integer(std::int64_t value) {
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    raw(std::string_view(digits, static_cast<std::size_t>(result.ptr - digits)));
  }

  void string(std::string_view text) {
    raw("\"");
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char* const end = p + text.size();
    while (p < end) {
      if (kChunkSize - used_ < 64 + kSlack) flush();
      // Take as much input as the free room can hold in the worst case, so the loop below
      // needs no bounds checks on the output.
      const std::size_t room = kChunkSize - used_ - kSlack;
      const unsigned char* const slice_end =
          p + std::min(static_cast<std::size_t>(end - p), room / kMaxExpansion);
      char* out = buffer_.get() + used_;
      while (p < slice_end) {
        if constexpr (std::endian::native == std::endian::little) {
          while (slice_end - p >= 8) {
            const std::uint64_t word = loadWord(p);
            std::memcpy(out, &word, sizeof word);
            const std::uint64_t unsafe = unsafeBytes(word);
            if (unsafe == 0) {
              p += 8;
              out += 8;
              continue;
            }
            if ((word & kHighBits) != 0) {
              const std::size_t safe = static_cast<std::size_t>(std::countr_zero(unsafe)) / 8;
              p += safe;
              out += safe;
              break;
            }
            // Eight ASCII bytes, some escaped (markup is dense in XML): every byte is stored
            // through the table, which costs no branch per byte.
            for (int i = 0; i < 8; ++i) {
              const AsciiOutput& o = kEscapes<E>.outputs[p[i]];
              std::memcpy(out, o.bytes, sizeof o.bytes);
              out += o.length;
            }
            p += 8;
          }
        }
        while (p < slice_end && kEscapes<E>.actions[*p] == kCopy) *out++ = static_cast<char>(*p++);
        if (p == slice_end) break;
        const unsigned char c = *p;
        switch (kEscapes<E>.actions[c]) {
          case kShortEscape:
            out[0] = '\\';
            out[1] = kShortLetters[c];
            out += 2;
            ++p;
            break;
          case kHexEscape:
            std::memcpy(out, "\\u00", 4);
            out[4] = kLowerHexDigits[c >> 4];
            out[5] = kLowerHexDigits[c & 0x0F];
            out += 6;
            ++p;
            break;
          default: out = nonAscii(p, end, out); break;
        }
      }
      used_ = static_cast<std::size_t>(out - buffer_.get());
    }
    raw("\"");
  }

  // `bytes` in standard Base64 with padding, in double quotes, encoded chunk by chunk into the
  // buffer, so the encoded text never exists whole.
  void base64(std::string_view bytes) {
    raw("\"");
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t left = bytes.size();
    while (left > 0) {
      // EVP_EncodeBlock ends its output with a NUL, which the next write overwrites.
      if (kChunkSize - used_ < 4 + 1) flush();
      const std::size_t groups = (kChunkSize - used_ - 1) / 4;
      const std::size_t n = std::min(left, groups * 3);
      const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(buffer_.get() + used_),
                                          p, static_cast<int>(n));
      used_ += static_cast<std::size_t>(written);
      p += n;
      left -= n;
    }
    raw("\"");
  }

  // The member `prefix` (its comma, name and colon) with `value`, when `value` is not empty.
  void stringMember(std::string_view prefix, std::string_view value) {
    if (value.empty()) return;
    raw(prefix);
    string(value);
  }

  void flush() {
    if (used_ == 0) return;
    sink_.write(std::string_view(buffer_.get(), used_));
    used_ = 0;
  }

 private:
  // The character starting at `p` (at least 0x80): a valid sequence is copied, except that
  // U+2028 and U+2029 are escaped when the escaping asks for it, as JavaScript treats them as
  // line ends; a byte that begins no valid sequence becomes one U+FFFD and the next byte is
  // looked at afresh.
  static char* nonAscii(const unsigned char*& p, const unsigned char* end, char* out) {
    const std::size_t length = utf8SequenceLength(p, static_cast<std::size_t>(end - p));
    if (length == 0) {
      std::memcpy(out, kReplacementCharacter.data(), kReplacementCharacter.size());
      ++p;
      return out + kReplacementCharacter.size();
    }
    if (kEscapes<E>.lineSeparators && length == 3 && p[0] == 0xE2 && p[1] == 0x80 &&
        (p[2] == 0xA8 || p[2] == 0xA9)) {
      std::memcpy(out, p[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
      p += 3;
      return out + 6;
    }
    std::memcpy(out, p, length);
    p += length;
    return out + length;
  }

  ByteSink& sink_;
  std::unique_ptr<char[]> buffer_;
  std::size_t used_ = 0;
};

class StringSink final : public ByteSink {
 public:
  explicit StringSink(std::string& out) : out_(out) {}
  void write(std::string_view bytes) override { out_.append(bytes); }

 private:
  std::string& out_;
};

template <JsonEscaping E>
void appendString(std::string& out, std::string_view text) {
  StringSink sink(out);
  ChunkWriter<E> w(sink);
  w.string(text);
  w.flush();
}

}  // namespace

void encodeResponse(const Response& response, ByteSink& sink) {
  ChunkWriter<JsonEscaping::kEmbeddable> w(sink);
  w.raw(response.OK ? R"({"ok":true)" : R"({"ok":false)");
  w.stringMember(R"(,"stage":)", response.Stage);
  w.stringMember(R"(,"error":)", response.Error);
  w.stringMember(R"(,"code":)", response.Code);
  w.stringMember(R"(,"request_sent":)", response.RequestSent);
  if (response.StatusCode != 0) {
    w.raw(R"(,"status_code":)");
    w.integer(response.StatusCode);
  }
  w.stringMember(R"(,"content_type":)", response.ContentType);
  w.stringMember(R"(,"body":)", response.Body);
  if (response.BodyBase64 && !response.Body.empty()) {
    w.raw(R"(,"body_base64":)");
    w.base64(response.Body);
  }
  if (response.ElapsedMS != 0) {
    w.raw(R"(,"elapsed_ms":)");
    w.integer(response.ElapsedMS);
  }
  if (!response.Headers.empty()) {
    w.raw(R"(,"headers":{)");
    bool first = true;
    for (const auto& [key, value] : response.Headers) {
      if (!first) w.raw(",");
      first = false;
      w.string(key);
      w.raw(":");
      w.string(value);
    }
    w.raw("}");
  }
  w.stringMember(R"(,"tls_version":)", response.TLSVersion);
  w.stringMember(R"(,"client_certificate":)", response.ClientCertificate);
  if (response.MatchedPrivateKey) w.raw(R"(,"matched_private_key":true)");
  w.raw("}");
  w.flush();
}

std::string encodeResponseToString(const Response& response) {
  std::string out;
  out.reserve(256 + response.Body.size() + response.Error.size());
  StringSink sink(out);
  encodeResponse(response, sink);
  return out;
}

void appendJsonString(std::string& out, std::string_view text, JsonEscaping escaping) {
  if (escaping == JsonEscaping::kEmbeddable) {
    appendString<JsonEscaping::kEmbeddable>(out, text);
  } else {
    appendString<JsonEscaping::kMinimal>(out, text);
  }
}

}  // namespace varlow
