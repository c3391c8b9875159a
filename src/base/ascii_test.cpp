/*
 * Checks the ASCII helpers on single bytes, then on whole strings, hexadecimal output and the
 * word-wide scans. Each table row holds a byte's two case forms, hexadecimal value and digit
 * verdict, so one loop tests the helpers against each other's edges.
 */
#include "base/ascii.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

namespace varlow {
namespace {

TEST(Ascii, RulesHoldForLettersDigitsAndOtherBytes) {
  struct Case {
    unsigned char c;
    unsigned char lower;
    unsigned char upper;
    int hex;  // -1: not a hexadecimal digit
    bool digit;
  };
  // '@', '[', '`' and '{' sit just outside the letter ranges, so a bound off by one fails here;
  // 'G' is the first letter past the hexadecimal ones.
  static constexpr Case kCases[] = {
      {'A', 'a', 'A', 10, false}, {'f', 'f', 'F', 15, false},    {'G', 'g', 'G', -1, false},
      {'z', 'z', 'Z', -1, false}, {'0', '0', '0', 0, true},      {'9', '9', '9', 9, true},
      {'@', '@', '@', -1, false}, {'[', '[', '[', -1, false},    {'`', '`', '`', -1, false},
      {'{', '{', '{', -1, false}, {0xC1, 0xC1, 0xC1, -1, false},  // Latin-1 'Á' is no letter
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.c));
    EXPECT_EQ(asciiLower(c.c), c.lower);
    EXPECT_EQ(asciiUpper(c.c), c.upper);
    EXPECT_EQ(hexDigitValue(c.c), c.hex);
    EXPECT_EQ(isHexDigit(c.c), c.hex >= 0);
    EXPECT_EQ(isAsciiDigit(c.c), c.digit);
  }
  // A code point outside ASCII is left as it is.
  EXPECT_EQ(asciiLower(char32_t{0x212A}), char32_t{0x212A});

  EXPECT_EQ(asciiLowered("Content-TYPE: ÀB"), "content-type: Àb");
  EXPECT_TRUE(equalsIgnoringCase("Chunked", "cHUNKED"));
  EXPECT_FALSE(equalsIgnoringCase("chunked", "chunked "));
  EXPECT_TRUE(containsIgnoringCase("application/SOAP+XML", "xml"));
  EXPECT_FALSE(containsIgnoringCase("text/plain", "xml"));
  const std::vector<std::uint8_t> bytes = {0x00, 0x0a, 0xff, 0x10};
  EXPECT_EQ(hexBytes(bytes), "000aff10");
  EXPECT_EQ(hexBytes(bytes, HexCase::kUpper), "000AFF10");

  // Eight bytes at a time: the first marked byte is the first that passes.
  const auto first = [](std::uint64_t marks) {
    // A mark is its byte's high bit: byte 2 sets bit 23, and 23 / 8 = 2. No mark gives 8, one past
    // the last index.
    return marks == 0 ? 8 : std::countr_zero(marks) / 8;
  };
  const std::uint64_t word = loadWord(reinterpret_cast<const unsigned char*>("ab\"c\x01zzz"));
  // Counting from the lowest bit follows memory order only where the first byte loaded is the
  // lowest.
  if constexpr (std::endian::native == std::endian::little) {
    EXPECT_EQ(first(bytesEqual(word, '"')), 2);
    EXPECT_EQ(first(bytesBelow(word, 0x20)), 4);
    EXPECT_EQ(first(zeroBytes(word)), 8);
  }
}

}  // namespace
}  // namespace varlow
