#include "bridge/xml_check.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/ascii.hpp"
#include "base/utf8.hpp"

namespace varlow {
namespace {

using Byte = unsigned char;

// --- Characters -------------------------------------------------------------------------------

bool isXmlChar(std::uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// Name characters above ASCII, as the fifth edition of XML 1.0 gives them.
bool isNameStartAbove127(std::uint32_t c) {
  return (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) ||
         (c >= 0x370 && c <= 0x37D) || (c >= 0x37F && c <= 0x1FFF) ||
         (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) ||
         (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) ||
         (c >= 0xF900 && c <= 0xFDCF) || (c >= 0xFDF0 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0xEFFFF);
}
bool isNameCharAbove127(std::uint32_t c) {
  return isNameStartAbove127(c) || c == 0xB7 || (c >= 0x300 && c <= 0x36F) ||
         (c >= 0x203F && c <= 0x2040);
}

enum : std::uint8_t { kSpace = 1, kNameStart = 2, kNameChar = 4 };

constexpr std::array<std::uint8_t, 256> makeAsciiClasses() {
  std::array<std::uint8_t, 256> t{};
  for (int b : {' ', '\t', '\n', '\r'}) t[b] = kSpace;
  for (int b = 'a'; b <= 'z'; ++b) t[b] = kNameStart | kNameChar;
  for (int b = 'A'; b <= 'Z'; ++b) t[b] = kNameStart | kNameChar;
  for (int b = '0'; b <= '9'; ++b) t[b] = kNameChar;
  t['_'] = t[':'] = kNameStart | kNameChar;
  t['-'] = t['.'] = kNameChar;
  return t;
}
constexpr std::array<std::uint8_t, 256> kAscii = makeAsciiClasses();

// --- Bulk scanning ----------------------------------------------------------------------------
//
// Most of a body is plain ASCII text between a few bytes that matter in the current context
// ('<' and '&' in character data, the quote in an attribute value, and so on). Those runs are
// skipped eight bytes at a time; a byte at or above 0x80 or below 0x20 stops the fast loop and is
// looked at one by one (tab and line ends are plain, anything else there is decoded and checked).

template <char... Specials>
constexpr std::array<bool, 256> makePlain() {
  std::array<bool, 256> t{};
  for (int b = 0x20; b < 0x80; ++b) t[b] = true;
  t['\t'] = t['\n'] = t['\r'] = true;
  ((t[static_cast<Byte>(Specials)] = false), ...);
  return t;
}
template <char... Specials>
inline constexpr std::array<bool, 256> kPlain = makePlain<Specials...>();

template <char... Specials>
bool chunkIsPlain(std::uint64_t w) {
  // A byte with its high bit set, a byte below 0x20, or one of the specials. Each test is exact
  // as a yes/no answer for the whole word, which is all that is asked of it.
  std::uint64_t hit = (w & kHighBits) | bytesBelow(w, 0x20);
  ((hit |= bytesEqual(w, static_cast<Byte>(Specials))), ...);
  return hit == 0;
}

// Returns the first byte at or after p that is not plain for this context, or end.
template <char... Specials>
const Byte* skipPlain(const Byte* p, const Byte* end) {
  for (;;) {
    if (end - p >= 8) {
      if (chunkIsPlain<Specials...>(loadWord(p))) {
        p += 8;
        continue;
      }
    }
    const Byte* lim = p + std::min<std::ptrdiff_t>(8, end - p);
    while (p < lim && kPlain<Specials...>[*p]) ++p;
    if (p < lim || p == end) return p;
  }
}

// EncName ::= [A-Za-z] ([A-Za-z0-9._] | '-')*
bool isEncodingName(std::string_view v) {
  if (v.empty() || !(kAscii[static_cast<Byte>(v[0])] & kNameStart) || v[0] == '_' || v[0] == ':')
    return false;
  return std::all_of(v.begin(), v.end(),
                     [](char c) { return (kAscii[static_cast<Byte>(c)] & kNameChar) && c != ':'; });
}

// Attributes per start tag are compared pairwise up to this many; beyond it a hash set keeps a
// tag with a huge number of attributes linear.
constexpr std::size_t kPairwiseAttributes = 8;

class Checker {
 public:
  explicit Checker(std::string_view body)
      : begin_(reinterpret_cast<const Byte*>(body.data())),
        p_(begin_),
        end_(begin_ + body.size()) {}

  Result<void> run() {
    if (static_cast<std::uint64_t>(end_ - begin_) > std::numeric_limits<std::uint32_t>::max()) {
      reject("the body is larger than 4 GiB");
      return report();
    }
    for (;;) {
      if (!charData()) return report();
      if (p_ == end_) {
        reject(open_.empty() ? "the body has no element"
                             : "the body ends before its first element is closed");
        return report();
      }
      if (end_ - p_ < 2) {
        reject("markup is not closed");
        return report();
      }
      bool ok = false;
      switch (p_[1]) {
        case '/':
          if (open_.empty()) {
            reject("end tag before any element");
            return report();
          }
          ok = endTag();
          if (ok && open_.empty()) return {};
          break;
        case '?': ok = processingInstruction(); break;
        case '!': ok = markupDeclaration(); break;
        default: {
          bool empty = false;
          ok = startTag(empty);
          if (ok && empty && open_.empty()) return {};
          break;
        }
      }
      if (!ok) return report();
    }
  }

 private:
  Result<void> report() const {
    return fail("XML not well formed at byte " + std::to_string(where_) + ": " + why_);
  }

  // Records the first failure; always false so that callers can `return reject(...)`.
  bool rejectAt(const Byte* at, const char* why) {
    if (why_ == nullptr) {
      why_ = why;
      where_ = static_cast<std::size_t>(at - begin_);
    }
    return false;
  }
  bool reject(const char* why) { return rejectAt(p_, why); }

  bool startsWith(std::string_view s) const {
    return static_cast<std::size_t>(end_ - p_) >= s.size() &&
           std::memcmp(p_, s.data(), s.size()) == 0;
  }

  bool space() {
    const Byte* start = p_;
    while (p_ < end_ && (kAscii[*p_] & kSpace)) ++p_;
    return p_ != start;
  }

  // Takes one character at p_ that the current context has no special meaning for.
  bool takeChar() {
    if (*p_ < 0x80) {
      if (*p_ < 0x20 && !(kAscii[*p_] & kSpace)) return reject("character not allowed in XML");
      ++p_;
      return true;
    }
    const Utf8Char c = decodeUtf8(p_, static_cast<std::size_t>(end_ - p_));
    if (c.length == 0) return reject("invalid UTF-8");
    if (!isXmlChar(c.code_point)) return reject("character not allowed in XML");
    p_ += c.length;
    return true;
  }

  // Moves p_ to the next special byte of the context or to the end, checking every character
  // passed over.
  template <char... Specials>
  bool scanTo() {
    for (;;) {
      p_ = skipPlain<Specials...>(p_, end_);
      if (p_ == end_ || ((*p_ == static_cast<Byte>(Specials)) || ...)) return true;
      if (!takeChar()) return false;
    }
  }

  bool name() {
    if (p_ == end_) return reject("expected a name");
    if (*p_ < 0x80) {
      if (!(kAscii[*p_] & kNameStart)) return reject("expected a name");
      ++p_;
    } else {
      const Utf8Char c = decodeUtf8(p_, static_cast<std::size_t>(end_ - p_));
      if (c.length == 0) return reject("invalid UTF-8");
      if (!isNameStartAbove127(c.code_point)) return reject("expected a name");
      p_ += c.length;
    }
    while (p_ < end_) {
      if (*p_ < 0x80) {
        if (!(kAscii[*p_] & kNameChar)) break;
        ++p_;
      } else {
        const Utf8Char c = decodeUtf8(p_, static_cast<std::size_t>(end_ - p_));
        if (c.length == 0) return reject("invalid UTF-8");
        if (!isNameCharAbove127(c.code_point)) break;
        p_ += c.length;
      }
    }
    return true;
  }

  // At '&': a numeric character reference to an allowed character or one of the five
  // predefined entities, ended by ';'.
  bool reference() {
    const Byte* amp = p_++;
    if (p_ < end_ && *p_ == '#') {
      ++p_;
      const bool hex = p_ < end_ && *p_ == 'x';
      if (hex) ++p_;
      const Byte* digits = p_;
      std::uint32_t value = 0;
      for (; p_ < end_; ++p_) {
        const int digit = hex ? hexDigitValue(*p_) : isAsciiDigit(*p_) ? *p_ - '0' : -1;
        if (digit < 0) break;
        const auto d = static_cast<std::uint32_t>(digit);
        // Saturates above the last code point, so long runs of digits cannot wrap around.
        if (value <= 0x10FFFF) value = value * (hex ? 16 : 10) + d;
      }
      if (p_ == digits) return reject("character reference without digits");
      if (p_ == end_ || *p_ != ';') return reject("reference not ended by ';'");
      if (!isXmlChar(value))
        return rejectAt(amp, "character reference to a character not allowed in XML");
      ++p_;
      return true;
    }
    const Byte* n = p_;
    if (!name()) return false;
    const std::string_view entity(reinterpret_cast<const char*>(n),
                                  static_cast<std::size_t>(p_ - n));
    if (p_ == end_ || *p_ != ';') return reject("reference not ended by ';'");
    if (entity != "lt" && entity != "gt" && entity != "amp" && entity != "apos" && entity != "quot")
      return rejectAt(amp, "reference to an entity other than lt, gt, amp, apos or quot");
    ++p_;
    return true;
  }

  // Character data up to the next '<' or the end.
  bool charData() {
    for (;;) {
      if (!scanTo<'<', '&', ']'>()) return false;
      if (p_ == end_ || *p_ == '<') return true;
      if (*p_ == '&') {
        if (!reference()) return false;
        continue;
      }
      if (end_ - p_ >= 3 && p_[1] == ']' && p_[2] == '>') return reject("']]>' in character data");
      ++p_;
    }
  }

  // After "<!--".
  bool comment(const Byte* start) {
    for (;;) {
      if (!scanTo<'-'>()) return false;
      if (end_ - p_ < 3) return rejectAt(start, "comment not closed");
      if (p_[1] == '-') {
        if (p_[2] != '>') return reject("'--' inside a comment");
        p_ += 3;
        return true;
      }
      ++p_;
    }
  }

  // After "<![CDATA[".
  bool cdata(const Byte* start) {
    for (;;) {
      if (!scanTo<']'>()) return false;
      if (end_ - p_ < 3) return rejectAt(start, "CDATA section not closed");
      if (p_[1] == ']' && p_[2] == '>') {
        p_ += 3;
        return true;
      }
      ++p_;
    }
  }

  // At "<?".
  bool processingInstruction() {
    const Byte* start = p_;
    p_ += 2;
    const Byte* t = p_;
    if (!name()) return false;
    const std::string_view target(reinterpret_cast<const char*>(t),
                                  static_cast<std::size_t>(p_ - t));
    if (target == "xml") return xmlDeclaration(start);
    if (equalsIgnoringCase(target, "xml"))
      return rejectAt(t, "processing instruction target reserved for XML");
    if (startsWith("?>")) {
      p_ += 2;
      return true;
    }
    if (!space()) return reject("expected white space after the processing instruction target");
    for (;;) {
      if (!scanTo<'?'>()) return false;
      if (end_ - p_ < 2) return rejectAt(start, "processing instruction not closed");
      if (p_[1] == '>') {
        p_ += 2;
        return true;
      }
      ++p_;
    }
  }

  // After "<?xml": version, encoding and standalone, each optional, in this order, quoted.
  bool xmlDeclaration(const Byte* start) {
    enum { kVersion, kEncoding, kStandalone, kUnknown };
    int next = kVersion;
    for (;;) {
      const bool separated = space();
      if (startsWith("?>")) {
        p_ += 2;
        return true;
      }
      if (p_ == end_) return rejectAt(start, "XML declaration not closed");
      if (!separated) return reject("expected white space in the XML declaration");
      const Byte* n = p_;
      if (!name()) return false;
      const std::string_view pseudo(reinterpret_cast<const char*>(n),
                                    static_cast<std::size_t>(p_ - n));
      const int which = pseudo == "version"      ? kVersion
                        : pseudo == "encoding"   ? kEncoding
                        : pseudo == "standalone" ? kStandalone
                                                 : kUnknown;
      if (which == kUnknown || which < next)
        return rejectAt(n, "unknown, repeated or misplaced item in the XML declaration");
      next = which + 1;
      space();
      if (p_ == end_ || *p_ != '=') return reject("expected '=' in the XML declaration");
      ++p_;
      space();
      if (p_ == end_ || (*p_ != '"' && *p_ != '\''))
        return reject("XML declaration value not quoted");
      const Byte quote = *p_++;
      const Byte* v = p_;
      p_ = static_cast<const Byte*>(std::memchr(p_, quote, static_cast<std::size_t>(end_ - p_)));
      if (p_ == nullptr) {
        p_ = end_;
        return rejectAt(v - 1, "XML declaration value not closed");
      }
      const std::string_view value(reinterpret_cast<const char*>(v),
                                   static_cast<std::size_t>(p_ - v));
      ++p_;
      switch (which) {
        case kVersion:
          if (value != "1.0") return rejectAt(v, "XML version other than 1.0");
          break;
        case kEncoding:
          // No character set is converted: the body is UTF-8 or it is refused.
          if (!isEncodingName(value) || !equalsIgnoringCase(value, "utf-8"))
            return rejectAt(v, "encoding other than UTF-8");
          break;
        default:
          if (value != "yes" && value != "no")
            return rejectAt(v, "standalone is neither yes nor no");
          break;
      }
    }
  }

  // At "<!": a comment, a CDATA section, or (before the first element) a document type
  // declaration.
  bool markupDeclaration() {
    const Byte* start = p_;
    if (startsWith("<!--")) {
      p_ += 4;
      return comment(start);
    }
    if (startsWith("<![CDATA[")) {
      p_ += 9;
      return cdata(start);
    }
    if (open_.empty() && startsWith("<!DOCTYPE")) {
      p_ += 9;
      return doctype(start);
    }
    return reject("'<!' begins neither a comment, a CDATA section nor a document type declaration");
  }

  // After "<!DOCTYPE". Not validated: the name is read, literals, comments and processing
  // instructions are checked and skipped, and the declaration must be closed.
  bool doctype(const Byte* start) {
    if (!space()) return reject("expected white space after DOCTYPE");
    if (!name()) return false;
    bool in_subset = false;
    for (;;) {
      if (!scanTo<'"', '\'', '[', ']', '<', '>'>()) return false;
      if (p_ == end_) return rejectAt(start, "document type declaration not closed");
      switch (*p_) {
        case '"':
        case '\'':
          if (!literal()) return false;
          break;
        case '[':
          in_subset = true;
          ++p_;
          break;
        case ']':
          in_subset = false;
          ++p_;
          break;
        case '<':
          if (!in_subset) return reject("'<' in a document type declaration");
          if (startsWith("<!--")) {
            const Byte* c = p_;
            p_ += 4;
            if (!comment(c)) return false;
          } else if (startsWith("<?")) {
            if (!processingInstruction()) return false;
          } else {
            ++p_;
          }
          break;
        default:  // '>'
          ++p_;
          if (!in_subset) return true;
          break;
      }
    }
  }

  // A quoted literal inside the document type declaration.
  bool literal() {
    const Byte* start = p_;
    const Byte quote = *p_++;
    for (;;) {
      if (!scanTo<'"', '\''>()) return false;
      if (p_ == end_) return rejectAt(start, "literal not closed");
      if (*p_++ == quote) return true;
    }
  }

  // At '<' followed by something other than '/', '?' or '!'.
  bool startTag(bool& empty) {
    const Byte* lt = p_++;
    const Byte* n = p_;
    if (!name()) return false;
    attributes_.clear();
    std::unordered_set<std::string_view> many;
    for (;;) {
      const bool separated = space();
      if (p_ == end_) return rejectAt(lt, "start tag not closed");
      if (*p_ == '>') {
        ++p_;
        open_.push_back(static_cast<std::uint32_t>(n - begin_));
        return true;
      }
      if (*p_ == '/') {
        if (end_ - p_ < 2 || p_[1] != '>') return reject("expected '>' after '/'");
        p_ += 2;
        empty = true;
        return true;
      }
      if (!separated) return reject("expected white space before an attribute");
      const Byte* a = p_;
      if (!name()) return false;
      const std::string_view attribute(reinterpret_cast<const char*>(a),
                                       static_cast<std::size_t>(p_ - a));
      space();
      if (p_ == end_ || *p_ != '=') return reject("expected '=' after an attribute name");
      ++p_;
      space();
      if (p_ == end_ || (*p_ != '"' && *p_ != '\'')) return reject("attribute value not quoted");
      if (!attributeValue()) return false;
      bool duplicate = false;
      if (attributes_.size() < kPairwiseAttributes) {
        duplicate =
            std::find(attributes_.begin(), attributes_.end(), attribute) != attributes_.end();
        attributes_.push_back(attribute);
      } else {
        if (many.empty()) many.insert(attributes_.begin(), attributes_.end());
        duplicate = !many.insert(attribute).second;
      }
      if (duplicate) return rejectAt(a, "duplicate attribute");
    }
  }

  // At the opening quote.
  bool attributeValue() {
    const Byte* start = p_;
    const Byte quote = *p_++;
    for (;;) {
      if (!scanTo<'<', '&', '"', '\''>()) return false;
      if (p_ == end_) return rejectAt(start, "attribute value not closed");
      if (*p_ == quote) {
        ++p_;
        return true;
      }
      if (*p_ == '<') return reject("'<' in an attribute value");
      if (*p_ == '&') {
        if (!reference()) return false;
        continue;
      }
      ++p_;  // the other quote
    }
  }

  // At "</", with an element open.
  bool endTag() {
    const Byte* lt = p_;
    p_ += 2;
    const Byte* n = p_;
    if (!name()) return false;
    const auto len = static_cast<std::size_t>(p_ - n);
    space();
    if (p_ == end_) return rejectAt(lt, "end tag not closed");
    if (*p_ != '>') return reject("expected '>' in an end tag");
    ++p_;
    // The start tag's name is followed by white space, '>' or '/', none of which is a name
    // character, so comparing the bytes and then that one byte compares the whole names.
    const Byte* open = begin_ + open_.back();
    const bool same = static_cast<std::size_t>(end_ - open) > len &&
                      std::memcmp(open, n, len) == 0 &&
                      ((kAscii[open[len]] & kSpace) || open[len] == '>' || open[len] == '/');
    if (!same) return rejectAt(lt, "end tag does not match the open element");
    open_.pop_back();
    return true;
  }

  const Byte* begin_;
  const Byte* p_;
  const Byte* end_;
  // Offsets of the names of the open elements' start tags.
  std::vector<std::uint32_t> open_;
  std::vector<std::string_view> attributes_;
  const char* why_ = nullptr;
  std::size_t where_ = 0;
};

}  // namespace

Result<void> checkXmlWellFormed(std::string_view body) { return Checker(body).run(); }

bool xmlWellFormed(std::string_view body) { return checkXmlWellFormed(body).has_value(); }

}  // namespace varlow
