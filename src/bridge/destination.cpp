#include "bridge/destination.hpp"

#include <string>

#include "base/ascii.hpp"
#include "bridge/records.hpp"

namespace varlow {
namespace {

// This machine's names and loopback addresses, after one trailing dot is removed and ASCII
// letters are lower-cased. Other loopback addresses (127.0.0.2) are not refused.
bool isLocal(std::string_view name) {
  std::string host = asciiLowered(name);
  if (host.ends_with('.')) host.pop_back();
  return host == "localhost" || host.ends_with(".local") || host == "127.0.0.1" || host == "::1";
}

}  // namespace

Result<RequestUrl> validateDestination(std::string_view url) {
  // The request is made from this same parse, so what passes here is what is requested.
  auto checked = parseRequestUrl(url);
  if (!checked) return fail(std::string(message::kUrlInvalid));
  const Url& parsed = checked->url;
  if (parsed.scheme != "https" || parsed.host.empty() || parsed.hasUserInfo) {
    return fail(std::string(message::kUrlNotHttps));
  }
  // Compared as text: "0443" names the same number but is refused all the same.
  if (!parsed.port.empty() && parsed.port != "443") {
    return fail(std::string(message::kUrlPort));
  }
  if (isLocal(parsed.host)) return fail(std::string(message::kUrlLocal));
  // The connection goes to the host's ASCII form, in which full-width letters, ideographic full
  // stops and Unicode labels have become ASCII: a full-width "localhost" reaches this machine as
  // surely as the plain one. An IPv6 literal is used as written. A name with no ASCII form
  // cannot be requested at all, so its spelling alone decides here.
  if (!parsed.hostIsIpv6Literal && checked->asciiHost && isLocal(*checked->asciiHost)) {
    return fail(std::string(message::kUrlLocal));
  }
  return checked;
}

}  // namespace varlow
