// Parses arbitrary bytes as a URL. For every URL accepted, the parts that reach the wire carry
// no control byte, and the host, port, path and target the HTTP client would use survive being
// written back out and parsed again, so the destination check and the request agree.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bridge/destination.hpp"
#include "transport/url.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

bool clean(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

bool digits(std::string_view s) {
  for (unsigned char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string withoutZone(const varlow::Url& url) {
  return url.hostIsIpv6Literal ? url.host.substr(0, url.host.find('%')) : url.host;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto url = varlow::parseUrl(text);
  auto verdict = varlow::validateDestination(text);
  if (!url) {
    check(!verdict);
    return 0;
  }

  for (std::string_view part :
       {std::string_view(url->scheme), std::string_view(url->host), std::string_view(url->port),
        std::string_view(url->rawPath), std::string_view(url->rawQuery),
        std::string_view(url->fragment), std::string_view(url->opaque)}) {
    check(clean(part));
  }
  for (unsigned char c : url->scheme) check(!(c >= 'A' && c <= 'Z'));
  check(digits(url->port));
  check(url->hasUserInfo || url->user.empty());

  const std::string target = url->requestTarget();
  check(target.starts_with('/'));
  for (unsigned char c : target) check(c > 0x20 && c < 0x7f && c != '#');
  const std::string hostPort = url->hostPort();
  for (unsigned char c : hostPort) check(c >= 0x20 && c != 0x7f && c != '/' && c != '@');

  if (verdict) {
    check(url->scheme == "https" && !url->host.empty() && !url->hasUserInfo);
    check(url->port.empty() || url->port == "443");
    // The destination handed on is this same parse, never another reading of the text.
    check(verdict->text == text && verdict->url.host == url->host &&
          verdict->url.rawPath == url->rawPath && verdict->url.rawQuery == url->rawQuery);
  }

  if (url->scheme.empty() || url->host.empty()) return 0;
  auto again = varlow::parseUrl(url->scheme + "://" + hostPort + target);
  check(again.has_value());
  check(again->host == withoutZone(*url));
  check(again->port == url->port);
  check(again->hostIsIpv6Literal == url->hostIsIpv6Literal);
  check(!again->hasUserInfo);
  check(again->path == (url->path.empty() ? "/" : url->path));
  check(again->requestTarget() == target);
  check(again->hostPort() == hostPort);
  return 0;
}
