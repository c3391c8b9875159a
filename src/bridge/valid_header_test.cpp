/*
 * Runs validHeader over a table of key and value pairs, each with the verdict expected. The rows
 * show that keys are held to a short list of ASCII characters while values are refused only for
 * their length or a line break.
 */
#include "bridge/valid_header.hpp"

#include <gtest/gtest.h>

#include <string>

namespace varlow {
namespace {

TEST(ValidHeader, Cases) {
  struct Case {
    std::string name;
    // Held as std::string with an explicit length where needed, because a plain literal would end
    // at its first NUL and "X\0A" would be tested as the valid key "X".
    std::string key;
    std::string value;
    bool valid;
  };
  // Each limit is tested on both sides: 100 and 101 bytes for the key, 8192 and 8193 for the
  // value.
  const Case kCases[] = {
      {"plain", "X-Request-Id", "abc", true},
      {"lower case", "content-type", "text/xml", true},
      {"digits and hyphens only", "0-9-", "v", true},
      {"leading hyphen", "-X", "v", true},
      {"empty value", "X-A", "", true},
      {"value of 8192 bytes", "X-A", std::string(8192, 'v'), true},
      {"value of 8193 bytes", "X-A", std::string(8193, 'v'), false},
      {"key of 100 bytes", std::string(100, 'k'), "v", true},
      {"key of 101 bytes", std::string(101, 'k'), "v", false},
      {"empty key", "", "v", false},
      {"underscore", "X_A", "v", false},
      {"blank in the key", "X A", "v", false},
      {"colon in the key", "X-A:", "v", false},
      {"dot in the key", "X.A", "v", false},
      {"tab in the key", "X\tA", "v", false},
      {"line feed in the key", "X-A\n", "v", false},
      {"non-ASCII letter in the key", "X-\xC3\xA9", "v", false},
      {"full-width letter in the key", "\xEF\xBC\xA1", "v", false},
      {"NUL in the key", std::string("X\0A", 3), "v", false},
      {"line feed in the value", "X-A", "a\nb", false},
      {"carriage return in the value", "X-A", "a\rb", false},
      {"line break at the end of the value", "X-A", "a\r\n", false},
      {"tab in the value", "X-A", "a\tb", true},
      {"NUL in the value", "X-A", std::string("a\0b", 3), true},
      {"DEL and other control bytes in the value", "X-A", "\x01\x7f\x1b", true},
      {"non-ASCII value", "X-A", "\xC3\xA9\xFF", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // EXPECT rather than ASSERT, so one failing row does not hide the rows after it.
    EXPECT_EQ(validHeader(c.key, c.value), c.valid);
  }
}

}  // namespace
}  // namespace varlow
