#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace varlow {

// One parsed URL reference. The same value serves the destination check and the HTTP client,
// so the URL the bridge accepted is the URL it requests.
struct Url {
  std::string scheme;         // lower-cased; empty for a reference without a scheme
  std::string opaque;         // "example.com" of "https:example.com": no authority, no path
  bool hasAuthority = false;  // "//" followed: host, user information and port come from it
  bool hasUserInfo = false;   // anything before an '@' of the authority, even nothing ("@host")
  std::string user;           // decoded user name; a password is checked but never kept
  std::string host;           // decoded, without brackets or port; an IPv6 zone follows a '%'
  bool hostIsIpv6Literal = false;
  std::string port;       // digits as written ("0443" stays); empty when absent or ":" alone
  std::string path;       // decoded: may hold any byte, so never put it on the wire
  std::string rawPath;    // as written
  bool hasQuery = false;  // a '?' was present, even with nothing after it
  std::string rawQuery;   // as written, without the '?'
  bool hasFragment = false;
  std::string fragment;  // as written, without the '#'; never sent

  // The Host header value before the host is converted to its ASCII form: the host (brackets
  // around an IPv6 literal, its zone left out), then ':' and the port when one is named.
  std::string hostPort() const;
  // The request line's target: the path escaped for the wire ("/" when empty), then '?' and
  // the query when one was present. Valid escapes are kept as written; spaces, non-ASCII bytes
  // and the other bytes a request target cannot carry are percent-escaped. The fragment never
  // appears. Meaningful for URLs with a host.
  std::string requestTarget() const;
  // The port to connect to: the named one, or 443 for every scheme the bridge requests.
  std::string_view portOrDefault() const;
};

// Parses an absolute URL or a relative reference. Refuses control bytes anywhere, malformed
// percent-escapes, a malformed scheme, host, IPv6 literal or port, invalid user information
// and a relative path whose first segment holds ':'. The error text never repeats the URL,
// which may carry a password.
Result<Url> parseUrl(std::string_view text);

}  // namespace varlow
