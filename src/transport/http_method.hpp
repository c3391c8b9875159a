#pragma once

#include <optional>
#include <string_view>

namespace varlow {

// The methods the bridge sends: the three a fiscal operation may name, GET for everything else.
enum class HttpMethod { kGet, kHead, kPost };

// The method's name on the request line.
[[nodiscard]] constexpr std::string_view methodName(HttpMethod method) {
  switch (method) {
    case HttpMethod::kGet: return "GET";
    case HttpMethod::kHead: return "HEAD";
    case HttpMethod::kPost: return "POST";
  }
  return "GET";
}

// The method spelt exactly `name` (letter case counts: "post" is none), or nothing.
[[nodiscard]] constexpr std::optional<HttpMethod> methodNamed(std::string_view name) {
  for (HttpMethod method : {HttpMethod::kGet, HttpMethod::kHead, HttpMethod::kPost}) {
    if (methodName(method) == name) return method;
  }
  return std::nullopt;
}

// Whether a request with this method carries the caller's body: every method but GET and HEAD,
// compared byte for byte, so a lower-case "get" is not GET. The one rule for the request writer,
// doRequest and the run's preflight.
[[nodiscard]] constexpr bool sendsBody(std::string_view method) {
  return method != "GET" && method != "HEAD";
}
[[nodiscard]] constexpr bool sendsBody(HttpMethod method) { return sendsBody(methodName(method)); }

}  // namespace varlow
