#include "bridge/json_reader.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/ascii.hpp"
#include "base/secret_buffer.hpp"
#include "base/utf8.hpp"

namespace varlow {
namespace {

// Ten thousand levels of nesting, the top-level object included, are accepted; one more fails.
constexpr std::size_t kMaxDepth = 10000;

enum class Field {
  kNone,
  kMode,
  kUrl,
  kMethod,
  kBody,
  kCertificateThumbprint,
  kPin,
  kContentType,
  kSoapAction,
  kHeaders,
  kTimeoutSeconds,
};

struct FieldKey {
  std::string_view key;
  Field field;
};

constexpr FieldKey kFieldKeys[] = {
    {"mode", Field::kMode},
    {"url", Field::kUrl},
    {"method", Field::kMethod},
    {"body", Field::kBody},
    {"certificate_thumbprint", Field::kCertificateThumbprint},
    {"pin", Field::kPin},
    {"content_type", Field::kContentType},
    {"soap_action", Field::kSoapAction},
    {"headers", Field::kHeaders},
    {"timeout_seconds", Field::kTimeoutSeconds},
};
constexpr std::size_t kLongestKey = 22;  // "certificate_thumbprint"

// Field keys are lower-case ASCII, so only code points whose simple case folding lands in
// ASCII can select one: the ASCII capitals, KELVIN SIGN (folds to 'k') and LATIN SMALL LETTER
// LONG S (folds to 's'). Any other non-ASCII character rules the name out.
Field fieldFor(std::string_view name) {
  for (const FieldKey& f : kFieldKeys) {
    if (f.key == name) return f.field;
  }
  char folded[kLongestKey];
  std::size_t n = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(name.data());
  const unsigned char* const end = p + name.size();
  while (p < end) {
    if (n == kLongestKey) return Field::kNone;
    char32_t cp;
    if (*p < 0x80) {
      cp = *p++;
    } else {
      // Decoded names are always valid UTF-8.
      const std::size_t length = utf8SequenceLength(p, static_cast<std::size_t>(end - p));
      if (length == 0) return Field::kNone;
      cp = decodeUtf8Sequence(p, length);
      p += length;
    }
    cp = asciiLower(cp);
    if (cp == 0x212A) {
      cp = 'k';
    } else if (cp == 0x017F) {
      cp = 's';
    } else if (cp >= 0x80) {
      return Field::kNone;
    }
    folded[n++] = static_cast<char>(cp);
  }
  const std::string_view folded_name(folded, n);
  for (const FieldKey& f : kFieldKeys) {
    if (f.key == folded_name) return f.field;
  }
  return Field::kNone;
}

bool isWhitespace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The four hex digits at `p`, or -1.
long hex4(const unsigned char* p) {
  long v = 0;
  for (int i = 0; i < 4; ++i) {
    const int h = hexDigitValue(p[i]);
    if (h < 0) return -1;
    v = (v << 4) | h;
  }
  return v;
}

// Decodes the escape whose backslash is at `p` into `cp` and returns how many input bytes it
// spans, or 0 when it is not a valid JSON escape. A high surrogate followed by an escaped low
// surrogate is one character; any other surrogate becomes U+FFFD on its own, and what follows
// it is decoded afresh.
std::size_t decodeEscape(const unsigned char* p, const unsigned char* end, char32_t& cp) {
  if (end - p < 2) return 0;
  switch (p[1]) {
    case '"': cp = '"'; return 2;
    case '\\': cp = '\\'; return 2;
    case '/': cp = '/'; return 2;
    case 'b': cp = 0x08; return 2;
    case 'f': cp = 0x0C; return 2;
    case 'n': cp = 0x0A; return 2;
    case 'r': cp = 0x0D; return 2;
    case 't': cp = 0x09; return 2;
    case 'u': break;
    default: return 0;
  }
  if (end - p < 6) return 0;
  const long unit = hex4(p + 2);
  if (unit < 0) return 0;
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    if (end - p >= 12 && p[6] == '\\' && p[7] == 'u') {
      const long low = hex4(p + 8);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        cp = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
             (static_cast<char32_t>(low) - 0xDC00);
        return 12;
      }
    }
    cp = 0xFFFD;
    return 6;
  }
  cp = (unit >= 0xDC00 && unit <= 0xDFFF) ? 0xFFFD : static_cast<char32_t>(unit);
  return 6;
}

// What a string body holds, found by the scanning pass so that the decoding pass can size its
// output exactly and copy the unescaped runs in bulk.
struct StringScan {
  const unsigned char* begin = nullptr;  // first byte after the opening quote
  const unsigned char* close = nullptr;  // the closing quote
  std::size_t decoded_size = 0;
  bool has_invalid_utf8 = false;
};

enum ByteClass : unsigned char { kPlain, kQuote, kBackslash, kControl, kHigh };

constexpr auto kByteClasses = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = kControl;
  for (int c = 0x80; c < 0x100; ++c) t[c] = kHigh;
  t['"'] = kQuote;
  t['\\'] = kBackslash;
  return t;
}();

// Non-zero when one of the eight bytes of `word` is a quote, a backslash or a control byte, or
// (when `with_high`) has its high bit set. Each test is exact for the word as a whole.
constexpr std::uint64_t specialBytes(std::uint64_t word, bool with_high) {
  std::uint64_t mask = bytesEqual(word, '"') | bytesEqual(word, '\\') | bytesBelow(word, 0x20);
  if (with_high) mask |= word & kHighBits;
  return mask;
}

class Reader {
 public:
  explicit Reader(std::string_view json)
      : start_(reinterpret_cast<const unsigned char*>(json.data())),
        p_(start_),
        end_(start_ + json.size()) {}

  Result<Operation> decode() {
    Operation op;
    skipWhitespace();
    if (p_ == end_) return failure("the input holds no JSON value");
    if (*p_ == 'n') {
      if (!literal("null")) return failure(error_);
    } else if (*p_ == '{') {
      if (!readOperation(op)) return failure(error_);
    } else {
      return failure("the top-level value is not an object or null");
    }
    skipWhitespace();
    if (p_ != end_) return failure("data follows the top-level value");
    return op;
  }

 private:
  std::unexpected<Error> failure(std::string_view what) const {
    return fail("json: " + std::string(what) + " at offset " +
                std::to_string(static_cast<std::size_t>(p_ - start_)));
  }

  bool setError(const char* what) {
    error_ = what;
    return false;
  }

  void skipWhitespace() {
    while (p_ < end_ && isWhitespace(*p_)) ++p_;
  }

  bool expect(unsigned char c, const char* what) {
    if (p_ == end_ || *p_ != c) return setError(what);
    ++p_;
    return true;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::memcmp(p_, word.data(), word.size()) != 0) {
      return setError("invalid literal");
    }
    p_ += word.size();
    return true;
  }

  bool atNull() const { return p_ < end_ && *p_ == 'n'; }

  // p_ is at an object's '{': steps past it, and past the '}' too when the object is empty.
  bool emptyObject() {
    ++p_;
    skipWhitespace();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    return false;
  }

  // A member's name into `name`, then its ':', and the whitespace up to the value.
  bool memberName(std::string& name) {
    if (!readString(name)) return false;
    skipWhitespace();
    if (!expect(':', "expected ':' after a member name")) return false;
    skipWhitespace();
    return true;
  }

  // After a member's value: true when a ',' brings another member, false when the object ends
  // with '}', nothing (the error set) when neither follows.
  std::optional<bool> moreMembers() {
    skipWhitespace();
    if (p_ < end_ && *p_ == ',') {
      ++p_;
      skipWhitespace();
      return true;
    }
    if (!expect('}', "expected ',' or '}' in an object")) return std::nullopt;
    return false;
  }

  // The members of the top-level object; p_ is at its '{'.
  bool readOperation(Operation& op) {
    if (emptyObject()) return true;
    for (;;) {
      if (!memberName(key_)) return false;
      bool ok = true;
      switch (fieldFor(key_)) {
        case Field::kMode: ok = readText(op.Mode); break;
        case Field::kUrl: ok = readText(op.URL); break;
        case Field::kMethod: ok = readText(op.Method); break;
        case Field::kBody: ok = readText(op.Body); break;
        case Field::kCertificateThumbprint: ok = readText(op.CertificateThumbprint); break;
        case Field::kPin: ok = readSecret(op.PIN); break;
        case Field::kContentType: ok = readText(op.ContentType); break;
        case Field::kSoapAction: ok = readText(op.SOAPAction); break;
        case Field::kHeaders: ok = readHeaders(op.Headers); break;
        case Field::kTimeoutSeconds: ok = readInteger(op.TimeoutSeconds); break;
        case Field::kNone: ok = skipValue(/*depth=*/1); break;
      }
      if (!ok) return false;
      if (const auto more = moreMembers(); !more || !*more) return more.has_value();
    }
  }

  // A text field: a string replaces it, null leaves it as it was.
  bool readText(std::string& field) {
    if (atNull()) return literal("null");
    if (p_ == end_ || *p_ != '"') return setError("a text member holds a value that is no string");
    return readString(field);
  }

  // The secret text field, under the same rules. The string is measured first and decoded
  // straight into a buffer of exactly its size, so no growing or intermediate buffer ever holds
  // the secret; a value given again replaces the earlier buffer, which zeroes itself.
  bool readSecret(SecretBuffer& field) {
    if (atNull()) return literal("null");
    if (p_ == end_ || *p_ != '"') return setError("a text member holds a value that is no string");
    ++p_;
    StringScan scan;
    if (!scanString</*measure=*/true>(scan)) return false;
    SecretBuffer decoded(scan.decoded_size);
    writeDecoded(scan, reinterpret_cast<char*>(decoded.bytes().data()));
    field = std::move(decoded);
    return true;
  }

  // An integer field: only an integer literal within the signed 64-bit range; null leaves it.
  bool readInteger(std::int64_t& field) {
    if (atNull()) return literal("null");
    const unsigned char* const start = p_;
    bool fractional = false;
    if (!scanNumber(fractional)) return false;
    if (fractional) return setError("the integer member holds a fraction or an exponent");
    const unsigned char* q = start;
    const bool negative = *q == '-';
    if (negative) ++q;
    const std::uint64_t limit =
        negative ? std::uint64_t{1} << 63 : std::uint64_t{std::numeric_limits<std::int64_t>::max()};
    std::uint64_t magnitude = 0;
    for (; q < p_; ++q) {
      const unsigned digit = *q - '0';
      if (magnitude > (limit - digit) / 10) {
        return setError("the integer member is outside the signed 64-bit range");
      }
      magnitude = magnitude * 10 + digit;
    }
    field =
        negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
    return true;
  }

  // "headers": an object adds its entries (a repeated key replaces the earlier value, null
  // stores an empty value); null discards everything collected so far.
  bool readHeaders(std::map<std::string, std::string>& headers) {
    if (atNull()) {
      if (!literal("null")) return false;
      headers.clear();
      return true;
    }
    if (p_ == end_ || *p_ != '{') return setError("\"headers\" holds a value that is no object");
    if (emptyObject()) return true;
    for (;;) {
      std::string name;
      if (!memberName(name)) return false;
      std::string value;
      if (atNull()) {
        if (!literal("null")) return false;
      } else if (p_ < end_ && *p_ == '"') {
        if (!readString(value)) return false;
      } else {
        return setError("a header value is neither a string nor null");
      }
      headers.insert_or_assign(std::move(name), std::move(value));
      if (const auto more = moreMembers(); !more || !*more) return more.has_value();
    }
  }

  // A string at p_ decoded into `out`, which is replaced whole; no other buffer holds the text.
  bool readString(std::string& out) {
    if (!expect('"', "expected a string")) return false;
    StringScan scan;
    if (!scanString</*measure=*/true>(scan)) return false;
    out.clear();  // so that growing the buffer copies nothing
    out.resize_and_overwrite(scan.decoded_size, [&scan](char* buffer, std::size_t) {
      return static_cast<std::size_t>(writeDecoded(scan, buffer) - buffer);
    });
    return true;
  }

  // Writes the decoded string, exactly scan.decoded_size bytes, and returns the end.
  static char* writeDecoded(const StringScan& scan, char* out) {
    return scan.has_invalid_utf8 ? writeReplacing(scan, out) : writeValid(scan, out);
  }

  // Checks the string whose opening quote is just behind p_ and leaves p_ after its closing
  // quote. When measuring, also works out the exact decoded size, which takes a look at every
  // non-ASCII sequence; skipping lets any byte from 0x80 up pass.
  template <bool kMeasure>
  bool scanString(StringScan& scan) {
    scan.begin = p_;
    std::size_t removed = 0;
    std::size_t added = 0;
    for (;;) {
      while (end_ - p_ >= 8) {
        if (specialBytes(loadWord(p_), kMeasure) != 0) break;
        p_ += 8;
      }
      while (p_ < end_ && (kByteClasses[*p_] == kPlain || (!kMeasure && *p_ >= 0x80))) ++p_;
      if (p_ == end_) return setError("unterminated string");
      switch (kByteClasses[*p_]) {
        case kQuote:
          scan.close = p_;
          ++p_;
          scan.decoded_size = static_cast<std::size_t>(scan.close - scan.begin) - removed + added;
          return true;
        case kBackslash: {
          char32_t cp;
          const std::size_t length = decodeEscape(p_, end_, cp);
          if (length == 0) return setError("invalid escape in a string");
          p_ += length;
          removed += length;
          added += utf8Length(cp);
          break;
        }
        case kControl: return setError("unescaped control character in a string");
        default: {  // kHigh, only seen when measuring
          const std::size_t length = utf8SequenceLength(p_, static_cast<std::size_t>(end_ - p_));
          if (length == 0) {
            // Undecodable bytes (which the caller's UTF-8 check normally keeps away) each
            // become one U+FFFD, so every decoded text is valid UTF-8.
            scan.has_invalid_utf8 = true;
            added += kReplacementCharacter.size() - 1;
            ++p_;
          } else {
            p_ += length;
          }
          break;
        }
      }
    }
  }

  // The decoding pass for a string of valid UTF-8: runs between escapes are copied whole.
  static char* writeValid(const StringScan& scan, char* out) {
    const unsigned char* s = scan.begin;
    while (s < scan.close) {
      const auto* backslash = static_cast<const unsigned char*>(
          std::memchr(s, '\\', static_cast<std::size_t>(scan.close - s)));
      const unsigned char* run_end = backslash ? backslash : scan.close;
      std::memcpy(out, s, static_cast<std::size_t>(run_end - s));
      out += run_end - s;
      s = run_end;
      if (s == scan.close) break;
      char32_t cp = 0;
      s += decodeEscape(s, scan.close, cp);
      out += encodeUtf8(cp, out);
    }
    return out;
  }

  // The decoding pass for a string with undecodable bytes, one character at a time.
  static char* writeReplacing(const StringScan& scan, char* out) {
    const unsigned char* s = scan.begin;
    while (s < scan.close) {
      if (*s == '\\') {
        char32_t cp = 0;
        s += decodeEscape(s, scan.close, cp);
        out += encodeUtf8(cp, out);
      } else if (*s < 0x80) {
        *out++ = static_cast<char>(*s++);
      } else {
        const std::size_t length = utf8SequenceLength(s, static_cast<std::size_t>(scan.close - s));
        if (length == 0) {
          std::memcpy(out, kReplacementCharacter.data(), kReplacementCharacter.size());
          out += kReplacementCharacter.size();
          ++s;
        } else {
          std::memcpy(out, s, length);
          out += length;
          s += length;
        }
      }
    }
    return out;
  }

  // A number by the JSON grammar; `fractional` tells whether it had a fraction or exponent.
  bool scanNumber(bool& fractional) {
    if (p_ < end_ && *p_ == '-') ++p_;
    if (p_ == end_ || !isAsciiDigit(*p_)) return setError("invalid number");
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ < end_ && isAsciiDigit(*p_)) ++p_;
    }
    if (p_ < end_ && *p_ == '.') {
      fractional = true;
      ++p_;
      if (p_ == end_ || !isAsciiDigit(*p_)) return setError("invalid number");
      while (p_ < end_ && isAsciiDigit(*p_)) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      fractional = true;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !isAsciiDigit(*p_)) return setError("invalid number");
      while (p_ < end_ && isAsciiDigit(*p_)) ++p_;
    }
    return true;
  }

  // Checks one value of any type and moves past it, without recursion: `open` holds the
  // closing bracket of every container entered. `depth` is the nesting of the value's parent.
  bool skipValue(std::size_t depth) {
    open_.clear();
    for (;;) {
      // A value starts here.
      if (p_ == end_) return setError("unexpected end of input");
      switch (*p_) {
        case '{':
        case '[': {
          const unsigned char closer = *p_ == '{' ? '}' : ']';
          if (depth + open_.size() + 1 > kMaxDepth) return setError("nesting is too deep");
          open_.push_back(closer);
          ++p_;
          skipWhitespace();
          if (p_ < end_ && *p_ == closer) {
            ++p_;
            open_.pop_back();
          } else if (closer == '}') {
            if (!skipMemberName()) return false;
            continue;
          } else {
            continue;
          }
          break;
        }
        case '"': {
          ++p_;
          StringScan scan;
          if (!scanString</*measure=*/false>(scan)) return false;
          break;
        }
        case 't':
          if (!literal("true")) return false;
          break;
        case 'f':
          if (!literal("false")) return false;
          break;
        case 'n':
          if (!literal("null")) return false;
          break;
        default: {
          bool fractional = false;
          if (*p_ != '-' && !isAsciiDigit(*p_)) return setError("unexpected character");
          if (!scanNumber(fractional)) return false;
          break;
        }
      }
      // After a value: close containers until one continues with another element.
      for (;;) {
        if (open_.empty()) return true;
        skipWhitespace();
        if (p_ == end_) return setError("unexpected end of input");
        if (*p_ == ',') {
          ++p_;
          skipWhitespace();
          if (open_.back() == '}' && !skipMemberName()) return false;
          break;
        }
        if (*p_ != open_.back()) return setError("expected ',' or a closing bracket");
        ++p_;
        open_.pop_back();
      }
    }
  }

  // `"name" :` inside a skipped object, leaving p_ at the member's value.
  bool skipMemberName() {
    if (!expect('"', "expected a member name")) return false;
    StringScan scan;
    if (!scanString</*measure=*/false>(scan)) return false;
    skipWhitespace();
    if (!expect(':', "expected ':' after a member name")) return false;
    skipWhitespace();
    return true;
  }

  const unsigned char* const start_;
  const unsigned char* p_;
  const unsigned char* const end_;
  const char* error_ = "";
  std::string key_;
  std::vector<unsigned char> open_;
};

}  // namespace

Result<Operation> decodeOperation(std::string_view json) { return Reader(json).decode(); }

}  // namespace varlow
