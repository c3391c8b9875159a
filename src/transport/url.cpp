#include "transport/url.hpp"

#include <cstddef>
#include <optional>

#include "base/ascii.hpp"

// The rules follow RFC 3986 with the leniencies HTTP clients have long had and callers rely
// on: a scheme in any case, non-ASCII bytes written raw in the path and host, an empty port
// after ':', a query passed on as written, a rootless "scheme:rest" kept as opaque text.
// Where a URL could be read two ways (a reg-name with ':' in it, "%25" in a host name) it is
// refused, so that the destination check and the connection always see the same host.

namespace varlow {
namespace {

constexpr std::size_t npos = std::string_view::npos;

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }
bool isUnreserved(unsigned char c) {
  return isAsciiAlpha(c) || isAsciiDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelim(unsigned char c) {
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=': return true;
    default: return false;
  }
}
bool allDigits(std::string_view s) {
  for (unsigned char c : s) {
    if (!isAsciiDigit(c)) return false;
  }
  return true;
}

// The byte a valid "%XX" at `i` stands for, or nothing when `i` starts no valid escape.
std::optional<unsigned char> escapeAt(std::string_view s, std::size_t i) {
  if (i + 2 >= s.size() || s[i] != '%' || !isHexDigit(s[i + 1]) || !isHexDigit(s[i + 2])) {
    return std::nullopt;
  }
  return static_cast<unsigned char>(hexDigitValue(s[i + 1]) << 4 | hexDigitValue(s[i + 2]));
}

bool escapesValid(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (!escapeAt(s, i)) return false;
      i += 2;
    }
  }
  return true;
}

// Decodes text whose escapes escapesValid() accepted.
std::string decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (auto byte = escapeAt(s, i)) {
      out += static_cast<char>(*byte);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

void appendEscaped(std::string& out, unsigned char c) {
  out += '%';
  out += kUpperHexDigits[c >> 4];
  out += kUpperHexDigits[c & 0xf];
}

// Dotted IPv4 as RFC 3986 writes it inside an IPv6 literal: four decimal octets, no leading
// zeros (which some resolvers would read as octal).
bool isIpv4(std::string_view s) {
  int parts = 0;
  std::size_t i = 0;
  for (;;) {
    const std::size_t start = i;
    unsigned value = 0;
    while (i < s.size() && isAsciiDigit(s[i]) && i - start < 3) {
      value = value * 10 + static_cast<unsigned>(s[i] - '0');
      ++i;
    }
    const std::size_t length = i - start;
    if (length == 0 || value > 255 || (length > 1 && s[start] == '0')) return false;
    ++parts;
    if (i == s.size()) return parts == 4;
    if (s[i] != '.' || parts == 4) return false;
    ++i;
  }
}

// Counts the 16-bit groups of one side of "::", or gives nothing when a group is malformed.
// Only the last group of the address may be dotted IPv4, which counts as two.
std::optional<int> ipv6Groups(std::string_view part, bool ipv4_last_allowed) {
  if (part.empty()) return 0;
  int groups = 0;
  for (std::size_t i = 0;;) {
    const std::size_t end = part.find(':', i);
    const std::string_view group = part.substr(i, end == npos ? npos : end - i);
    if (end == npos && ipv4_last_allowed && group.find('.') != npos) {
      if (!isIpv4(group)) return std::nullopt;
      return groups + 2;
    }
    if (group.empty() || group.size() > 4) return std::nullopt;
    for (unsigned char c : group) {
      if (!isHexDigit(c)) return std::nullopt;
    }
    ++groups;
    if (end == npos) return groups;
    i = end + 1;
  }
}

bool isIpv6(std::string_view s) {
  const std::size_t gap = s.find("::");
  if (gap == npos) {
    auto groups = ipv6Groups(s, /*ipv4_last_allowed=*/true);
    return groups && *groups == 8;
  }
  const std::string_view head = s.substr(0, gap);
  const std::string_view tail = s.substr(gap + 2);
  auto before = ipv6Groups(head, /*ipv4_last_allowed=*/false);
  auto after = ipv6Groups(tail, /*ipv4_last_allowed=*/true);
  // "::" stands for at least one group.
  return before && after && *before + *after <= 7;
}

Result<void> parsePort(std::string_view port, Url& url) {
  if (!allDigits(port)) return fail("URL has a port that is not a number");
  url.port = port;
  return {};
}

Result<void> parseHost(std::string_view text, Url& url) {
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    if (close == npos) return fail("URL has an IPv6 literal without its closing ']'");
    const std::string_view after = text.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return fail("URL has text after its IPv6 literal");
      if (auto ok = parsePort(after.substr(1), url); !ok) return ok;
    }
    const std::string_view inside = text.substr(1, close - 1);
    // RFC 6874: "%25" introduces the zone, which names an interface.
    const std::size_t zone_start = inside.find("%25");
    const std::string_view address = inside.substr(0, zone_start);
    if (!isIpv6(address)) return fail("URL has a malformed IPv6 literal");
    url.host = address;
    if (zone_start != npos) {
      const std::string_view zone = inside.substr(zone_start + 3);
      if (zone.empty()) return fail("URL has an empty IPv6 zone");
      url.host += '%';
      for (std::size_t i = 0; i < zone.size(); ++i) {
        const auto c = static_cast<unsigned char>(zone[i]);
        if (c == '%') {
          // Escapes may name interfaces with blanks (Windows does) but bring in no control
          // or non-ASCII byte that could not be written as it is.
          auto byte = escapeAt(zone, i);
          if (!byte || *byte < 0x20 || *byte > 0x7e) {
            return fail("URL has an invalid percent-escape in its IPv6 zone");
          }
          url.host += static_cast<char>(*byte);
          i += 2;
        } else if (isUnreserved(c)) {
          url.host += static_cast<char>(c);
        } else {
          return fail("URL has a character its IPv6 zone cannot hold");
        }
      }
    }
    url.hostIsIpv6Literal = true;
    return {};
  }

  if (const std::size_t colon = text.rfind(':'); colon != npos) {
    if (auto ok = parsePort(text.substr(colon + 1), url); !ok) return ok;
    text = text.substr(0, colon);
  }
  // A name may carry non-ASCII bytes, raw or escaped, which become its ASCII form when it is
  // looked up. Escaped ASCII is refused: "l%6Fcalhost" must not read differently to the
  // destination check and to the resolver.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '%') {
      auto byte = escapeAt(text, i);
      if (!byte) return fail("URL has an invalid percent-escape in its host");
      if (*byte < 0x80) return fail("URL has an escaped ASCII character in its host");
      url.host += static_cast<char>(*byte);
      i += 2;
    } else if (isUnreserved(c) || isSubDelim(c) || c >= 0x80) {
      url.host += static_cast<char>(c);
    } else {
      return fail("URL has a character its host cannot hold");
    }
  }
  return {};
}

bool validUserInfo(std::string_view s) {
  for (unsigned char c : s) {
    if (!(isUnreserved(c) || isSubDelim(c) || c == ':' || c == '%' || c == '@')) return false;
  }
  return escapesValid(s);
}

Result<void> parseAuthority(std::string_view authority, Url& url) {
  url.hasAuthority = true;
  const std::size_t at = authority.rfind('@');
  if (auto ok = parseHost(at == npos ? authority : authority.substr(at + 1), url); !ok) {
    return ok;
  }
  if (at == npos) return {};
  const std::string_view user_info = authority.substr(0, at);
  if (!validUserInfo(user_info)) return fail("URL has invalid user information");
  url.hasUserInfo = true;
  url.user = decode(user_info.substr(0, user_info.find(':')));
  return {};
}

// The scheme's length, or nothing when the text starts without one. A character that cannot
// be in a scheme before the first ':' means there is none ("a b:c" is a relative path).
Result<std::optional<std::size_t>> schemeLength(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (isAsciiAlpha(c)) continue;
    if (isAsciiDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) return std::nullopt;
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail("URL is missing its scheme before ':'");
      return i;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

Result<Url> parseUrl(std::string_view text) {
  for (unsigned char c : text) {
    if (isControl(c)) return fail("URL contains a control character");
  }
  Url url;
  std::string_view rest = text;

  if (const std::size_t hash = rest.find('#'); hash != npos) {
    const std::string_view fragment = rest.substr(hash + 1);
    if (!escapesValid(fragment)) return fail("URL has an invalid percent-escape in its fragment");
    url.hasFragment = true;
    url.fragment = fragment;
    rest = rest.substr(0, hash);
  }

  auto scheme = schemeLength(rest);
  if (!scheme) return fail(std::move(scheme.error()));
  if (*scheme) {
    url.scheme = asciiLowered(rest.substr(0, **scheme));
    rest = rest.substr(**scheme + 1);
  }

  if (const std::size_t question = rest.find('?'); question != npos) {
    url.hasQuery = true;
    url.rawQuery = rest.substr(question + 1);
    rest = rest.substr(0, question);
  }

  if (!rest.starts_with('/')) {
    if (!url.scheme.empty()) {
      url.opaque = rest;
      return url;
    }
    // RFC 3986 4.2: "a:b" would read as a scheme, so a relative path cannot start that way.
    if (rest.substr(0, rest.find('/')).find(':') != npos) {
      return fail("URL has a ':' in the first segment of its relative path");
    }
  }

  // Without a scheme, "///x" is a path: an authority cannot be empty there.
  if (rest.starts_with("//") && (!url.scheme.empty() || !rest.starts_with("///"))) {
    std::string_view authority = rest.substr(2);
    const std::size_t slash = authority.find('/');
    rest = slash == npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    if (auto ok = parseAuthority(authority, url); !ok) return fail(std::move(ok.error()));
  }

  if (!escapesValid(rest)) return fail("URL has an invalid percent-escape in its path");
  url.rawPath = rest;
  url.path = decode(rest);
  return url;
}

std::string Url::hostPort() const {
  std::string out;
  if (hostIsIpv6Literal) {
    // A zone means something only to this machine; it is never sent to the server.
    out += '[';
    out += std::string_view(host).substr(0, host.find('%'));
    out += ']';
  } else {
    out += host;
  }
  if (!port.empty()) {
    out += ':';
    out += port;
  }
  return out;
}

std::string Url::requestTarget() const {
  std::string out;
  if (!rawPath.starts_with('/')) out += '/';
  // Valid escapes go out as written so "%2F" stays distinct from '/'; what a path cannot
  // carry raw (blanks, quotes, non-ASCII bytes, a stray '%') is escaped.
  for (std::size_t i = 0; i < rawPath.size(); ++i) {
    const auto c = static_cast<unsigned char>(rawPath[i]);
    if (c == '%' && escapeAt(rawPath, i)) {
      out.append(rawPath, i, 3);
      i += 2;
    } else if (isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@' || c == '/' || c == '[' ||
               c == ']') {
      out += static_cast<char>(c);
    } else {
      appendEscaped(out, c);
    }
  }
  if (hasQuery) {
    out += '?';
    // The query goes out as written, escapes unchecked, except for the bytes that would break
    // the request line or that no server reads raw: blanks, quotes, angle brackets, '#',
    // controls and non-ASCII bytes.
    for (unsigned char c : rawQuery) {
      if (c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '#') {
        appendEscaped(out, c);
      } else {
        out += static_cast<char>(c);
      }
    }
  }
  return out;
}

std::string_view Url::portOrDefault() const {
  return port.empty() ? std::string_view("443") : std::string_view(port);
}

}  // namespace varlow
