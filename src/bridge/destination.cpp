#include "bridge/destination.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "base/ascii.hpp"
#include "bridge/records.hpp"
#include "transport/ip_address.hpp"

namespace varlow {
namespace {

// 127.0.0.1, and 0.0.0.0, which a connection also takes to this machine.
bool isLocalIpv4(const std::array<std::uint8_t, 4>& a) {
  constexpr std::array<std::uint8_t, 4> kLoopback = {127, 0, 0, 1};
  constexpr std::array<std::uint8_t, 4> kUnspecified = {0, 0, 0, 0};
  return a == kLoopback || a == kUnspecified;
}

// ::1 and ::, and an IPv4-mapped address (::ffff:a.b.c.d) judged as the IPv4 address it carries.
bool isLocalIpv6(const std::array<std::uint8_t, 16>& a) {
  const auto zeros = [&](std::size_t from, std::size_t to) {
    return std::all_of(a.begin() + from, a.begin() + to, [](std::uint8_t b) { return b == 0; });
  };
  if (zeros(0, 15) && (a[15] == 0 || a[15] == 1)) return true;
  if (zeros(0, 10) && a[10] == 0xff && a[11] == 0xff) {
    return isLocalIpv4({a[12], a[13], a[14], a[15]});
  }
  return false;
}

// This machine, judged by address where the resolver would read the host as one and by name
// otherwise, after one trailing dot is removed and ASCII letters are lower-cased. "127.1",
// "2130706433", "0x7f.1" and "[0:0::1]" are 127.0.0.1 and ::1 as surely as their usual
// spellings. Other loopback addresses (127.0.0.2) are not refused.
bool isLocal(std::string_view name, bool ipv6_literal) {
  std::string host = asciiLowered(name);
  if (ipv6_literal) {
    auto address = ipv6Address(host);
    return address && isLocalIpv6(*address);
  }
  if (host.ends_with('.')) host.pop_back();
  if (auto address = numericIpv4(host)) return isLocalIpv4(*address);
  // A name has no colon, but its ASCII form may have one where the name had a full-width colon
  // (U+FF1A), and the resolver would read that form as an IPv6 address.
  if (auto address = ipv6Address(host)) return isLocalIpv6(*address);
  return host == "localhost" || host.ends_with(".local");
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
  if (isLocal(parsed.host, parsed.hostIsIpv6Literal)) return fail(std::string(message::kUrlLocal));
  // The connection goes to the host's ASCII form, in which full-width letters, ideographic full
  // stops and Unicode labels have become ASCII: a full-width "localhost" or "127.1" reaches this
  // machine as surely as the plain one. An IPv6 literal is used as written. A name with no ASCII
  // form cannot be requested at all, so its spelling alone decides here.
  if (!parsed.hostIsIpv6Literal && checked->asciiHost &&
      isLocal(*checked->asciiHost, /*ipv6_literal=*/false)) {
    return fail(std::string(message::kUrlLocal));
  }
  return checked;
}

}  // namespace varlow
