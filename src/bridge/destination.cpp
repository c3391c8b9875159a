#include "bridge/destination.hpp"

#include <string>

#include "bridge/records.hpp"
#include "transport/url.hpp"

namespace varlow {

Result<void> validateDestination(std::string_view url) {
  // The HTTP client parses the URL with this same parser, so what passes here is what is
  // requested.
  auto parsed = parseUrl(url);
  if (!parsed) return fail(std::string(message::kUrlInvalid));
  if (parsed->scheme != "https" || parsed->host.empty() || parsed->hasUserInfo) {
    return fail(std::string(message::kUrlNotHttps));
  }
  // Compared as text: "0443" names the same number but is refused all the same.
  if (!parsed->port.empty() && parsed->port != "443") {
    return fail(std::string(message::kUrlPort));
  }
  std::string host = parsed->host;
  if (host.ends_with('.')) host.pop_back();
  for (char& c : host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (host == "localhost" || host.ends_with(".local") || host == "127.0.0.1" || host == "::1") {
    return fail(std::string(message::kUrlLocal));
  }
  return {};
}

}  // namespace varlow
