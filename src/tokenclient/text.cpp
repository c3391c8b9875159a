/*
 * Makes bytes and numbers from the token side printable in messages. quotedEscaped walks its input
 * one character at a time, taking ASCII directly and leaving the rest to decodeUtf8; the other two
 * functions stand alone.
 */
#include "tokenclient/text.hpp"

#include <cstdio>

#include "base/utf8.hpp"

namespace varlow {

std::string quotedEscaped(std::string_view text) {
  std::string out = "\"";
  char buf[8];
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const Utf8Char decoded =
        decodeUtf8(reinterpret_cast<const unsigned char*>(text.data() + i), text.size() - i);
    // Only this one byte is escaped and decoding resumes at the next, so a valid character after a
    // bad byte survives.
    if (decoded.length == 0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
      ++i;
      continue;
    }
    if (decoded.code_point < 0xA0) {  // a C1 control
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(decoded.code_point));
      out += buf;
    } else {
      out.append(text.substr(i, decoded.length));
    }
    i += decoded.length;
  }
  out += '"';
  return out;
}

std::string trimPadding(const CK_UTF8CHAR* text, std::size_t size) {
  // Built from the size, since a padded field need not end in a NUL; blanks inside the text stay.
  std::string out(reinterpret_cast<const char*>(text), size);
  while (!out.empty() && (out.back() == ' ' || out.back() == '\0')) out.pop_back();
  return out;
}

std::string hexNumber(unsigned long value) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%lx", value);
  return buf;
}

}  // namespace varlow
