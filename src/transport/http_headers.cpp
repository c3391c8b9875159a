#include "transport/http_headers.hpp"

#include <algorithm>

#include "base/ascii.hpp"

namespace varlow {

std::string canonicalHeaderKey(std::string_view key) {
  std::string out(key);
  bool upper = true;
  for (char& c : out) {
    c = upper ? asciiUpper(c) : asciiLower(c);
    upper = c == '-';
  }
  return out;
}

HttpHeaders::HttpHeaders(std::vector<HttpHeader> entries) : entries_(std::move(entries)) {
  for (HttpHeader& h : entries_) h.key = canonicalHeaderKey(h.key);
}

void HttpHeaders::set(std::string_view key, std::string value) {
  std::string canonical = canonicalHeaderKey(key);
  std::erase_if(entries_, [&](const HttpHeader& h) { return h.key == canonical; });
  entries_.push_back({std::move(canonical), std::move(value)});
}

void HttpHeaders::add(std::string_view key, std::string value) {
  entries_.push_back({canonicalHeaderKey(key), std::move(value)});
}

void HttpHeaders::remove(std::string_view key) {
  const std::string canonical = canonicalHeaderKey(key);
  std::erase_if(entries_, [&](const HttpHeader& h) { return h.key == canonical; });
}

std::optional<std::string_view> HttpHeaders::get(std::string_view key) const {
  const std::string canonical = canonicalHeaderKey(key);
  for (const HttpHeader& h : entries_) {
    if (h.key == canonical) return h.value;
  }
  return std::nullopt;
}

std::vector<std::string_view> HttpHeaders::values(std::string_view key) const {
  const std::string canonical = canonicalHeaderKey(key);
  std::vector<std::string_view> out;
  for (const HttpHeader& h : entries_) {
    if (h.key == canonical) out.push_back(h.value);
  }
  return out;
}

}  // namespace varlow
