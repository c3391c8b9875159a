#pragma once

#include <string>
#include <string_view>

#include "bridge/records.hpp"

namespace varlow {

// Where encoded bytes go. The encoder hands over chunks of at most 64 KiB, in order.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual void write(std::string_view bytes) = 0;
};

// Writes the Response as one compact JSON object (no line feed): members in record order, "ok"
// always, every other member only when it is not false, zero or empty. Strings escape '"', '\',
// control characters, '<', '>', '&', U+2028 and U+2029; every byte that does not begin a valid
// UTF-8 sequence is written as U+FFFD, so the output is always valid UTF-8. The text is built in
// a fixed 64 KiB buffer that is flushed to `sink` whenever it fills, so a large body is never
// copied whole. Encoding itself cannot fail; whatever the sink throws passes through.
void encodeResponse(const Response& response, ByteSink& sink);

// The same bytes as one string.
[[nodiscard]] std::string encodeResponseToString(const Response& response);

// Which characters a JSON string escapes besides those JSON itself requires.
enum class JsonEscaping {
  // The Response's: '"', '\', \b \t \n \f \r with a letter, other control characters, '<',
  // '>', '&', U+2028 and U+2029 as \uXXXX, so that the text can be embedded in HTML, XML or a
  // script unchanged.
  kEmbeddable,
  // What JSON requires and no more: '"' and '\' after a backslash, control characters as
  // \u00XX; every other character as it is.
  kMinimal,
};

// Appends `text` to `out` as a JSON string in double quotes, escaped as `escaping` says; every
// byte that does not begin a valid UTF-8 sequence is written as U+FFFD, as in the Response.
void appendJsonString(std::string& out, std::string_view text, JsonEscaping escaping);

}  // namespace varlow
