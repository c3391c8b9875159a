#include "bridge/valid_header.hpp"

#include <algorithm>
#include <cstddef>

namespace varlow {
namespace {

constexpr std::size_t kMaxKeyBytes = 100;
constexpr std::size_t kMaxValueBytes = 8192;

bool isKeyByte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

bool validHeader(std::string_view key, std::string_view value) {
  if (key.empty() || key.size() > kMaxKeyBytes || value.size() > kMaxValueBytes) return false;
  // Byte by byte is the same as character by character here: every byte of a non-ASCII
  // character is 0x80 or above and is refused.
  const bool key_ok = std::all_of(key.begin(), key.end(),
                                  [](char c) { return isKeyByte(static_cast<unsigned char>(c)); });
  if (!key_ok) return false;
  // A line break would end the header line early and let the rest pose as another header.
  return value.find_first_of("\r\n") == std::string_view::npos;
}

}  // namespace varlow
