#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace varlow {
namespace {

TEST(Utf8, ValidityFollowsRfc3629) {
  struct Case {
    std::string_view bytes;
    bool valid;
  };
  static constexpr Case kCases[] = {
      {"", true},
      {"plain ascii \x7f", true},
      {"\xC2\x80", true},                 // U+0080, shortest two-byte form
      {"\xDF\xBF", true},                 // U+07FF
      {"\xE0\xA0\x80", true},             // U+0800
      {"\xED\x9F\xBF", true},             // U+D7FF, last before the surrogates
      {"\xEE\x80\x80", true},             // U+E000, first after them
      {"\xEF\xBF\xBD", true},             // U+FFFD
      {"\xF0\x90\x80\x80", true},         // U+10000
      {"\xF4\x8F\xBF\xBF", true},         // U+10FFFF
      {std::string_view("\0", 1), true},  // NUL is a character
      {"\xC0\x80", false},                // overlong NUL
      {"\xC1\xBF", false},                // overlong
      {"\xE0\x9F\xBF", false},            // overlong three-byte form
      {"\xF0\x8F\xBF\xBF", false},        // overlong four-byte form
      {"\xED\xA0\x80", false},            // U+D800
      {"\xED\xBF\xBF", false},            // U+DFFF
      {"\xF4\x90\x80\x80", false},        // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\xFF", false},
      {"\x80", false},  // stray continuation byte
      {"\xC3", false},  // cut short at the end
      {"\xE2\x82", false},
      {"\xF0\x9F\x98", false},
      {"\xC3\x28", false},  // lead byte without its continuation
      {"\xE2\x82\x61", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
    EXPECT_EQ(isValidUtf8(c.bytes), c.valid);
  }
}

// The word-at-a-time skip over ASCII must not step over a sequence at any alignment, nor read
// past the end.
TEST(Utf8, FindsSequencesAtEveryOffsetOfTheFastPath) {
  for (std::size_t length = 1; length <= 70; ++length) {
    for (std::size_t at = 0; at < length; ++at) {
      SCOPED_TRACE(testing::Message() << "length " << length << " at " << at);
      std::string text(length, 'a');
      text[at] = '\xC0';
      EXPECT_FALSE(isValidUtf8(text));
      text[at] = '\x80';
      EXPECT_FALSE(isValidUtf8(text));
      if (at + 1 < length) {
        text[at] = '\xC3';
        text[at + 1] = '\xA9';
        EXPECT_TRUE(isValidUtf8(text));
        text[at + 1] = '(';
        EXPECT_FALSE(isValidUtf8(text));
      }
    }
  }
}

TEST(Utf8, SequenceLengthEncodeAndDecodeAgree) {
  for (char32_t cp : {0x00u, 0x41u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xD7FFu, 0xE000u, 0xFFFDu,
                      0xFFFFu, 0x10000u, 0x1F600u, 0x10FFFFu}) {
    SCOPED_TRACE(static_cast<unsigned long>(cp));
    char buffer[4];
    const std::size_t n = encodeUtf8(cp, buffer);
    EXPECT_EQ(n, utf8Length(cp));
    const auto* bytes = reinterpret_cast<const unsigned char*>(buffer);
    EXPECT_EQ(utf8SequenceLength(bytes, n), n);
    if (n > 1) {
      EXPECT_EQ(utf8SequenceLength(bytes, n - 1), 0u);  // cut short by the limit
    }
    EXPECT_EQ(decodeUtf8Sequence(bytes, n), cp);
    const Utf8Char decoded = decodeUtf8(bytes, n);
    EXPECT_EQ(decoded.code_point, cp);
    EXPECT_EQ(decoded.length, n);
  }
}

// decodeUtf8 refuses exactly what utf8SequenceLength refuses, at any limit.
TEST(Utf8, DecodeReportsWhatDoesNotDecode) {
  for (std::string_view bytes : {"\xC0\x80", "\xE0\x9F\xBF", "\xED\xA0\x80", "\xF4\x90\x80\x80",
                                 "\x80", "\xFF", "\xC3\x28", "\xE2\x82\x61", "\xF0\x9F\x98\x80"}) {
    SCOPED_TRACE(testing::PrintToString(std::string(bytes)));
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    for (std::size_t available = 1; available <= bytes.size(); ++available) {
      const Utf8Char decoded = decodeUtf8(p, available);
      EXPECT_EQ(decoded.length, utf8SequenceLength(p, available));
      if (decoded.length == 0) {
        EXPECT_EQ(decoded.code_point, 0u);
      }
    }
  }
}

}  // namespace
}  // namespace varlow
