#include "base/utf8.hpp"

#include <cstdint>

#include "base/ascii.hpp"

namespace varlow {
namespace {

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

std::size_t utf8SequenceLength(const unsigned char* p, std::size_t available) {
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  // The ranges of RFC 3629's grammar: the second byte's range depends on the lead byte, which
  // is what excludes overlong forms, surrogates and values above U+10FFFF.
  if (c >= 0xC2 && c <= 0xDF) {
    return available >= 2 && isContinuation(p[1]) ? 2 : 0;
  }
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  std::size_t length;
  if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (available < 2 || p[1] < low || p[1] > high) return 0;
  if (available < 3 || !isContinuation(p[2])) return 0;
  if (length == 4 && (available < 4 || !isContinuation(p[3]))) return 0;
  return length;
}

char32_t decodeUtf8Sequence(const unsigned char* p, std::size_t length) {
  switch (length) {
    case 1: return p[0];
    case 2: return (char32_t(p[0] & 0x1F) << 6) | (p[1] & 0x3F);
    case 3: return (char32_t(p[0] & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    default:
      return (char32_t(p[0] & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) |
             (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
  }
}

Utf8Char decodeUtf8(const unsigned char* p, std::size_t available) {
  if (p[0] < 0x80) return {p[0], 1};
  const std::size_t length = utf8SequenceLength(p, available);
  if (length == 0) return {0, 0};
  return {decodeUtf8Sequence(p, length), length};
}

std::size_t encodeUtf8(char32_t cp, char* out) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

bool isValidUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* const end = p + text.size();
  while (p < end) {
    // Fiscal documents are almost all ASCII: skip 32 bytes per step while no high bit is set.
    while (end - p >= 32 && ((loadWord(p) | loadWord(p + 8) | loadWord(p + 16) | loadWord(p + 24)) &
                             kHighBits) == 0) {
      p += 32;
    }
    while (end - p >= 8 && (loadWord(p) & kHighBits) == 0) p += 8;
    if (p == end) break;
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const std::size_t length = utf8SequenceLength(p, static_cast<std::size_t>(end - p));
    if (length == 0) return false;
    p += length;
  }
  return true;
}

}  // namespace varlow
