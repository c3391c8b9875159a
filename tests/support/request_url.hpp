#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/deadline.hpp"
#include "base/error.hpp"
#include "transport/http_request.hpp"

namespace varlow::test {

// `text` parsed as the client's requests take it; a test URL that does not parse is a fault of
// the test.
inline RequestUrl urlOf(std::string_view text) {
  auto url = parseRequestUrl(text);
  if (!url) throw std::runtime_error("test URL does not parse: " + url.error().text);
  return std::move(*url);
}

// A request to `url`, or the URL parser's or makeRequest's error.
inline Result<HttpRequest> requestTo(std::string_view method, std::string_view url,
                                     std::optional<std::span<const std::uint8_t>> body,
                                     const Deadline& deadline) {
  auto parsed = parseRequestUrl(url);
  if (!parsed) return fail(std::move(parsed.error()));
  return makeRequest(method, *parsed, body, deadline);
}

}  // namespace varlow::test
