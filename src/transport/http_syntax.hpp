#pragma once

#include <string_view>

// The small rules of HTTP/1.1's syntax (RFC 9110, RFC 9112) that requests and responses share.

namespace varlow {

// A token character: what a method, a header key and a chunk extension's name are made of.
bool isTokenChar(unsigned char c);

// A non-empty run of token characters.
bool isToken(std::string_view text);

// A control byte that no field value may hold: below 0x20 but the tab, and 0x7f.
bool isFieldValueControl(unsigned char c);

// A header value may hold tabs and bytes from 0x80 up, but no other control byte.
bool validFieldValue(std::string_view value);

// `text` without the blanks (spaces and tabs) at its ends.
std::string_view trimBlanks(std::string_view text);

}  // namespace varlow
