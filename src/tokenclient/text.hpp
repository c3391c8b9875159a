#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "tokenclient/pkcs11.hpp"

namespace varlow {

// `text` in double quotes with backslash escapes, as the token client's messages quote paths,
// labels and identifiers: `\` and `"` escaped, control characters as \a \b \f \n \r \t \v or
// \xNN, C1 controls as \u00NN, bytes that are not UTF-8 as \xNN; other characters unchanged.
// So a Windows path prints with each backslash doubled.
std::string quotedEscaped(std::string_view text);

// A fixed-size text field of the token's structures (a label, a manufacturer, a description)
// without the blanks or NULs that pad it.
std::string trimPadding(const CK_UTF8CHAR* text, std::size_t size);
template <std::size_t N>
std::string trimPadding(const CK_UTF8CHAR (&text)[N]) {
  return trimPadding(text, N);
}

// A number in lower-case hexadecimal without leading zeros ("1a").
std::string hexNumber(unsigned long value);

}  // namespace varlow
