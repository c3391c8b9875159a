#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace varlow {

// True when `text` is well-formed UTF-8 as RFC 3629 defines it: no overlong forms, no encoded
// surrogates (U+D800..U+DFFF), nothing above U+10FFFF, no truncated sequence. Empty is valid.
[[nodiscard]] bool isValidUtf8(std::string_view text);

// The length (1 to 4) of the well-formed UTF-8 sequence that starts at `p`, looking at no more
// than `available` bytes; 0 when the byte at `p` does not begin one (a stray continuation byte,
// an overlong or surrogate form, a sequence cut short). `available` must be at least 1.
[[nodiscard]] std::size_t utf8SequenceLength(const unsigned char* p, std::size_t available);

// The code point of a well-formed sequence of `length` bytes at `p` (as measured above).
[[nodiscard]] char32_t decodeUtf8Sequence(const unsigned char* p, std::size_t length);

// One character read from UTF-8: its code point and the length of its sequence, or length 0
// (code point 0) when the bytes do not begin a well-formed sequence.
struct Utf8Char {
  char32_t code_point;
  std::size_t length;
};

// The character whose sequence starts at `p`, looking at no more than `available` bytes (at
// least 1): utf8SequenceLength and decodeUtf8Sequence in one step, for readers that need the
// code point of every character and refuse or replace what does not decode.
[[nodiscard]] Utf8Char decodeUtf8(const unsigned char* p, std::size_t available);

// Writes the UTF-8 form of `cp` (a scalar value: not a surrogate, at most U+10FFFF) to `out`,
// which must have room for 4 bytes, and returns the number of bytes written.
std::size_t encodeUtf8(char32_t cp, char* out);

// The number of bytes encodeUtf8 writes for `cp`.
[[nodiscard]] constexpr std::size_t utf8Length(char32_t cp) {
  return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
}

// U+FFFD REPLACEMENT CHARACTER in UTF-8, the stand-in for every byte that cannot be decoded.
inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

}  // namespace varlow
