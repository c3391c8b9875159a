#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace varlow {

// The IPv4 address the system resolver reads a host as, when it reads it as a number rather
// than a name: one to four parts separated by dots, each decimal, octal (a leading 0) or
// hexadecimal (0x or 0X), the last part filling the bytes the earlier ones left ("127.1" is
// 127.0.0.1, "2130706433" and "0x7f000001" too). Exactly the forms inet_aton accepts without
// trailing blanks, on every system, so the judgement never depends on where it runs. Nothing
// for anything else: a name, an empty part, a digit its base lacks, a part too large for the
// bytes it stands for.
std::optional<std::array<std::uint8_t, 4>> numericIpv4(std::string_view host);

// The 16 bytes of an IPv6 address written as RFC 4291 allows: eight groups of one to four
// hexadecimal digits, one "::" standing for one or more groups of zeros, and the last 32 bits
// optionally in dotted decimal ("::ffff:127.0.0.1"). A zone ("%eth0") is left out first; it
// names an interface, not another address. Nothing for anything else.
std::optional<std::array<std::uint8_t, 16>> ipv6Address(std::string_view literal);

}  // namespace varlow
