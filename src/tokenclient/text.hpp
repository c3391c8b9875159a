#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace varlow {

// `text` in double quotes with backslash escapes, as the token client's messages quote paths,
// labels and identifiers: `\` and `"` escaped, control characters as \a \b \f \n \r \t \v or
// \xNN, C1 controls as \u00NN, bytes that are not UTF-8 as \xNN; other characters unchanged.
// So a Windows path prints with each backslash doubled.
std::string quoted(std::string_view text);

// Each byte as two lower-case hexadecimal digits, without separators.
std::string hexBytes(std::span<const std::uint8_t> bytes);

// A number in lower-case hexadecimal without leading zeros ("1a").
std::string hexNumber(unsigned long value);

}  // namespace varlow
