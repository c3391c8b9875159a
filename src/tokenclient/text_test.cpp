/*
 * Checks the escaping of quotedEscaped and the two hexadecimal forms, with literal expected texts.
 * hexBytes keeps two digits for each byte, whereas hexNumber drops leading zeros.
 */
#include "tokenclient/text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "base/ascii.hpp"

namespace varlow {
namespace {

TEST(Quoted, EscapesLikeTheMessagesNeed) {
  struct Case {
    std::string_view in;
    const char* out;
  };
  // Raw strings hold the expected backslashes as printed. The NUL case passes its length of 9,
  // because a string_view made from the bare literal would end at "nul".
  static constexpr Case kCases[] = {
      {"", R"("")"},
      {"plain label", R"("plain label")"},
      {R"(c:\windows\system32\aetpkss1.dll)", R"("c:\\windows\\system32\\aetpkss1.dll")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"tab\tnl\ncr\r", R"("tab\tnl\ncr\r")"},
      {std::string_view("nul\0bell\a", 9), R"("nul\x00bell\a")"},
      {"del\x7f", R"("del\x7f")"},
      {"S\xc3\xa3o Paulo \xe2\x82\xac", "\"S\xc3\xa3o Paulo \xe2\x82\xac\""},  // UTF-8 kept
      {"bad\xff\xc3", R"("bad\xff\xc3")"},                                     // not UTF-8
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},                                   // a surrogate
      {"c1\xc2\x85", R"("c1\u0085")"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(quotedEscaped(c.in), c.out);
  }
}

TEST(HexText, BytesAndNumbers) {
  EXPECT_EQ(hexBytes(std::vector<std::uint8_t>{}), "");
  // The bytes 0x00 and 0x0a keep their zeros, giving "000a" at the front.
  EXPECT_EQ(hexBytes(std::vector<std::uint8_t>{0x00, 0x0a, 0xff, 0x10}), "000aff10");
  EXPECT_EQ(hexNumber(0), "0");
  EXPECT_EQ(hexNumber(0x1), "1");
  EXPECT_EQ(hexNumber(0xd), "d");
  EXPECT_EQ(hexNumber(0x80000001UL), "80000001");
}

}  // namespace
}  // namespace varlow
