#include "transport/ip_address.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/ascii.hpp"

namespace varlow {
namespace {

template <std::size_t N>
std::string hexOf(const std::optional<std::array<std::uint8_t, N>>& address) {
  return address ? hexBytes(*address) : "none";
}

// What inet_aton reads; "none" where it reads no number (and the host is a name).
TEST(NumericIpv4, Cases) {
  struct Case {
    std::string_view host, bytes;
  };
  static constexpr Case kCases[] = {
      {"127.0.0.1", "7f000001"},
      {"127.1", "7f000001"},
      {"127.0.1", "7f000001"},
      {"2130706433", "7f000001"},
      {"0x7f.1", "7f000001"},
      {"0X7F.1", "7f000001"},
      {"0x7f000001", "7f000001"},
      {"0x00000000007f000001", "7f000001"},  // leading zeros never overflow
      {"0177.0.0.1", "7f000001"},
      {"127.0.0.01", "7f000001"},
      {"017700000001", "7f000001"},
      {"127.0x0.0.0x1", "7f000001"},
      {"0", "00000000"},
      {"0.0.0.0", "00000000"},
      {"00", "00000000"},
      {"0x0", "00000000"},
      {"127.0.0.2", "7f000002"},
      {"10.0.0.1", "0a000001"},
      {"255.255.255.255", "ffffffff"},
      {"4294967295", "ffffffff"},
      {"1.16777215", "01ffffff"},
      {"1.2.65535", "0102ffff"},
      {"4294967296", "none"},  // more than 32 bits
      {"0x100000000", "none"},
      {"1.16777216", "none"},  // the last part is larger than the bytes it fills
      {"1.2.65536", "none"},
      {"1.2.3.256", "none"},
      {"256.1", "none"},  // an earlier part is one byte
      {"1.2.3.4.5", "none"},
      {"08", "none"},  // no 8 in octal
      {"0x", "none"},
      {"0xg", "none"},
      {"1..1", "none"},
      {".1", "none"},
      {"1.", "none"},
      {"", "none"},
      {"+1", "none"},
      {"1 ", "none"},
      {"example.com", "none"},
      {"127.0.0.1.example", "none"},
      {"1e2", "none"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(hexOf(numericIpv4(c.host)), c.bytes);
  }
}

TEST(Ipv6Address, Cases) {
  struct Case {
    std::string_view literal, bytes;
  };
  static constexpr Case kCases[] = {
      {"::1", "00000000000000000000000000000001"},
      {"0:0:0:0:0:0:0:1", "00000000000000000000000000000001"},
      {"0000:0000:0000:0000:0000:0000:0000:0001", "00000000000000000000000000000001"},
      {"0::0:1", "00000000000000000000000000000001"},
      {"::0:0:0:0:0:0:1", "00000000000000000000000000000001"},
      {"::1%lo", "00000000000000000000000000000001"},
      {"::", "00000000000000000000000000000000"},
      {"0::", "00000000000000000000000000000000"},
      {"::ffff:127.0.0.1", "00000000000000000000ffff7f000001"},
      {"::FFFF:7F00:1", "00000000000000000000ffff7f000001"},
      {"0:0:0:0:0:ffff:127.0.0.1", "00000000000000000000ffff7f000001"},
      {"2001:db8::8:800:200c:417a", "20010db80000000000080800200c417a"},
      {"1:2:3:4:5:6:7::", "00010002000300040005000600070000"},
      {"::2", "00000000000000000000000000000002"},
      {"1:2:3:4:5:6:7:8:9", "none"},
      {"1:2:3:4:5:6:7", "none"},
      {"1:2:3:4:5:6:7:8::", "none"},  // "::" stands for at least one group
      {"1::2::3", "none"},
      {":::", "none"},
      {":1::2", "none"},
      {"1:::2", "none"},
      {"12345::", "none"},
      {"g::", "none"},
      {"::127.0.0.01", "none"},
      {"::127.1", "none"},
      {"::1.2.3.4:5", "none"},
      {"1.2.3.4::", "none"},
      {"", "none"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.literal);
    EXPECT_EQ(hexOf(ipv6Address(c.literal)), c.bytes);
  }
}

}  // namespace
}  // namespace varlow
