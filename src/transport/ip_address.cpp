#include "transport/ip_address.hpp"

#include <algorithm>
#include <cstddef>

#include "base/ascii.hpp"

namespace varlow {
namespace {

constexpr std::size_t npos = std::string_view::npos;

// One part of a numeric IPv4 host, in the base its prefix gives; nothing when it is empty, has
// a digit its base lacks, or exceeds 32 bits however many leading zeros it carries.
std::optional<std::uint32_t> ipv4Part(std::string_view part) {
  if (part.empty() || !isAsciiDigit(part[0])) return std::nullopt;
  unsigned base = 10;
  std::string_view digits = part;
  if (part.size() > 1 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    digits = part.substr(2);
    // "0x" alone is a 0 followed by text: not a number.
    if (digits.empty()) return std::nullopt;
  } else if (part[0] == '0') {
    base = 8;
  }
  std::uint64_t value = 0;
  for (unsigned char c : digits) {
    const int digit = hexDigitValue(c);
    if (digit < 0 || static_cast<unsigned>(digit) >= base) return std::nullopt;
    value = value * base + static_cast<unsigned>(digit);
    if (value > 0xffffffffu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// Dotted decimal as it may end an IPv6 literal: four parts, 0 to 255, no leading zeros.
std::optional<std::array<std::uint8_t, 4>> dottedQuad(std::string_view text) {
  std::array<std::uint8_t, 4> out{};
  std::size_t parts = 0;
  for (std::size_t i = 0; parts < 4;) {
    const std::size_t end = std::min(text.find('.', i), text.size());
    const std::string_view part = text.substr(i, end - i);
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) {
      return std::nullopt;
    }
    unsigned value = 0;
    for (unsigned char c : part) {
      if (!isAsciiDigit(c)) return std::nullopt;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return std::nullopt;
    out[parts++] = static_cast<std::uint8_t>(value);
    if (end == text.size()) return parts == 4 ? std::optional(out) : std::nullopt;
    i = end + 1;
  }
  return std::nullopt;
}

// The groups of one side of "::" appended to `out` as bytes; the last may be dotted decimal
// where `dotted_allowed`. False when a group is malformed.
bool appendGroups(std::string_view side, bool dotted_allowed, std::array<std::uint8_t, 16>& out,
                  std::size_t& length) {
  if (side.empty()) return true;
  for (std::size_t i = 0;;) {
    const std::size_t end = side.find(':', i);
    const std::string_view group = side.substr(i, end == npos ? npos : end - i);
    if (end == npos && dotted_allowed && group.find('.') != npos) {
      auto quad = dottedQuad(group);
      if (!quad || length + 4 > out.size()) return false;
      for (std::uint8_t b : *quad) out[length++] = b;
      return true;
    }
    if (group.empty() || group.size() > 4 || length + 2 > out.size()) return false;
    unsigned value = 0;
    for (unsigned char c : group) {
      const int digit = hexDigitValue(c);
      if (digit < 0) return false;
      value = value << 4 | static_cast<unsigned>(digit);
    }
    out[length++] = static_cast<std::uint8_t>(value >> 8);
    out[length++] = static_cast<std::uint8_t>(value);
    if (end == npos) return true;
    i = end + 1;
  }
}

}  // namespace

std::optional<std::array<std::uint8_t, 4>> numericIpv4(std::string_view host) {
  std::uint32_t parts[4] = {};
  std::size_t count = 0;
  for (std::size_t i = 0;;) {
    if (count == 4) return std::nullopt;
    const std::size_t end = std::min(host.find('.', i), host.size());
    auto part = ipv4Part(host.substr(i, end - i));
    if (!part) return std::nullopt;
    parts[count++] = *part;
    if (end == host.size()) break;
    i = end + 1;
  }
  // Every part but the last is one byte; the last fills the bytes that remain.
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (parts[i] > 0xff) return std::nullopt;
  }
  const unsigned last_bytes = static_cast<unsigned>(5 - count);
  const std::uint64_t last = parts[count - 1];
  if (last >= (std::uint64_t{1} << (8 * last_bytes))) return std::nullopt;
  std::uint32_t word = static_cast<std::uint32_t>(last);
  for (std::size_t i = 0; i + 1 < count; ++i) word |= parts[i] << (8 * (3 - i));
  return std::array<std::uint8_t, 4>{
      static_cast<std::uint8_t>(word >> 24), static_cast<std::uint8_t>(word >> 16),
      static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word)};
}

std::optional<std::array<std::uint8_t, 16>> ipv6Address(std::string_view literal) {
  const std::string_view address = literal.substr(0, literal.find('%'));
  std::array<std::uint8_t, 16> out{};
  const std::size_t gap = address.find("::");
  if (gap == npos) {
    std::size_t length = 0;
    if (!appendGroups(address, /*dotted_allowed=*/true, out, length) || length != out.size()) {
      return std::nullopt;
    }
    return out;
  }
  const std::string_view tail = address.substr(gap + 2);
  if (tail.find("::") != npos) return std::nullopt;
  std::size_t head_length = 0;
  if (!appendGroups(address.substr(0, gap), /*dotted_allowed=*/false, out, head_length)) {
    return std::nullopt;
  }
  std::array<std::uint8_t, 16> back{};
  std::size_t tail_length = 0;
  if (!appendGroups(tail, /*dotted_allowed=*/true, back, tail_length)) return std::nullopt;
  // "::" stands for at least one group of zeros.
  if (head_length + tail_length > out.size() - 2) return std::nullopt;
  for (std::size_t i = 0; i < tail_length; ++i) {
    out[out.size() - tail_length + i] = back[i];
  }
  return out;
}

}  // namespace varlow
