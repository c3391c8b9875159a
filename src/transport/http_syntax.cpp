/*
 * Decides which bytes may stand in tokens and field values and strips blanks, as stateless
 * functions that work on the caller's bytes without copying them.
 */
#include "transport/http_syntax.hpp"

#include <algorithm>

#include "base/ascii.hpp"

namespace varlow {

bool isTokenChar(unsigned char c) {
  if (isAsciiAlpha(c) || isAsciiDigit(c)) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~': return true;
    default: return false;
  }
}

// The emptiness test is needed because all_of holds for an empty range.
bool isToken(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) {
    return isTokenChar(static_cast<unsigned char>(c));
  });
}

bool isFieldValueControl(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

// An empty value passes, since none_of holds for it.
bool validFieldValue(std::string_view value) {
  return std::ranges::none_of(
      value, [](char c) { return isFieldValueControl(static_cast<unsigned char>(c)); });
}

// Text made only of blanks comes back empty.
std::string_view trimBlanks(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace varlow
