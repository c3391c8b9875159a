#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varlow {

// The form in which header keys are held and sent: the first character and every character
// after a hyphen in upper case, every other ASCII letter in lower case ("SOAPAction" becomes
// "Soapaction", "x-request-id" becomes "X-Request-Id"). Other bytes stay as they are.
std::string canonicalHeaderKey(std::string_view key);

struct HttpHeader {
  std::string key;  // canonical
  std::string value;
};

// A header list in the order the headers were added; a key may carry several values (a
// response's repeated "Set-Cookie"). Every key is put in canonical form on the way in and every
// look-up goes through the same form, so the letter case a caller uses never matters.
class HttpHeaders {
 public:
  HttpHeaders() = default;
  // Takes `entries` as they are, in order, putting each key in canonical form.
  explicit HttpHeaders(std::vector<HttpHeader> entries);

  // Replaces every value `key` had with this one.
  void set(std::string_view key, std::string value);
  // Adds a value after those `key` already has.
  void add(std::string_view key, std::string value);
  void remove(std::string_view key);
  // The first value of `key`; nothing when it has none.
  std::optional<std::string_view> get(std::string_view key) const;
  // Every value of `key`, in order.
  std::vector<std::string_view> values(std::string_view key) const;
  const std::vector<HttpHeader>& entries() const { return entries_; }
  // Hands every header over, in order, and leaves the list empty.
  std::vector<HttpHeader> takeEntries() { return std::exchange(entries_, {}); }

 private:
  std::vector<HttpHeader> entries_;
};

}  // namespace varlow
