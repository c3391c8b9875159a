#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

// ASCII rules, the same under every locale: letter case, digits, hexadecimal, and the word-wide
// tests that scan text eight bytes at a time. Bytes from 0x80 up are never letters or digits.

namespace varlow {

// --- Letter case ------------------------------------------------------------------------------

// `c` with an ASCII capital made small; any other value (a code point too) unchanged.
template <class C>
constexpr C asciiLower(C c) {
  return c >= C{'A'} && c <= C{'Z'} ? static_cast<C>(c + ('a' - 'A')) : c;
}

// `c` with an ASCII small letter made capital; any other value unchanged.
template <class C>
constexpr C asciiUpper(C c) {
  return c >= C{'a'} && c <= C{'z'} ? static_cast<C>(c - ('a' - 'A')) : c;
}

// `text` with its ASCII capitals made small.
inline std::string asciiLowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = asciiLower(c);
  return out;
}

// Whether `a` and `b` are the same text, ASCII letter case aside.
constexpr bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return asciiLower(x) == asciiLower(y);
         });
}

// Whether `needle` stands somewhere in `text`, ASCII letter case aside.
constexpr bool containsIgnoringCase(std::string_view text, std::string_view needle) {
  return std::search(text.begin(), text.end(), needle.begin(), needle.end(),
                     [](char x, char y) { return asciiLower(x) == asciiLower(y); }) != text.end();
}

// --- Digits and hexadecimal -------------------------------------------------------------------

constexpr bool isAsciiDigit(unsigned char c) { return c >= '0' && c <= '9'; }
constexpr bool isAsciiAlpha(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The value of the hexadecimal digit `c` (either letter case), or -1.
constexpr int hexDigitValue(unsigned char c) {
  if (isAsciiDigit(c)) return c - '0';
  const unsigned char lower = asciiLower(c);
  if (lower >= 'a' && lower <= 'f') return lower - 'a' + 10;
  return -1;
}

constexpr bool isHexDigit(unsigned char c) { return hexDigitValue(c) >= 0; }

inline constexpr char kLowerHexDigits[] = "0123456789abcdef";
inline constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

enum class HexCase { kLower, kUpper };

// Appends each byte as two hexadecimal digits, without separators.
inline void appendHex(std::string& out, std::span<const std::uint8_t> bytes,
                      HexCase letters = HexCase::kLower) {
  const char* digits = letters == HexCase::kUpper ? kUpperHexDigits : kLowerHexDigits;
  for (std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0x0f];
  }
}

// Each byte as two hexadecimal digits, without separators.
inline std::string hexBytes(std::span<const std::uint8_t> bytes,
                            HexCase letters = HexCase::kLower) {
  std::string out;
  out.reserve(2 * bytes.size());
  appendHex(out, bytes, letters);
  return out;
}

// --- Eight bytes at a time --------------------------------------------------------------------
//
// The eight bytes of a 64-bit word tested together. Each test marks with its high bit a byte of
// the result that passes; only the lowest marked byte is sure to be one (a borrow may mark bytes
// above it), so the answer is exact for "none" against "some" and for the first such byte.

inline constexpr std::uint64_t kEveryByte = 0x0101010101010101ULL;
inline constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// The eight bytes at `p`, in memory order.
inline std::uint64_t loadWord(const unsigned char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// Bytes that are zero.
constexpr std::uint64_t zeroBytes(std::uint64_t word) {
  return (word - kEveryByte) & ~word & kHighBits;
}

// Bytes equal to `c`.
constexpr std::uint64_t bytesEqual(std::uint64_t word, unsigned char c) {
  return zeroBytes(word ^ (kEveryByte * c));
}

// Bytes below `limit` (at most 0x80).
constexpr std::uint64_t bytesBelow(std::uint64_t word, unsigned char limit) {
  return (word - kEveryByte * limit) & ~word & kHighBits;
}

}  // namespace varlow
