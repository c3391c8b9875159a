#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/deadline.hpp"
#include "base/error.hpp"
#include "transport/http_headers.hpp"
#include "transport/url.hpp"

namespace varlow {

// A URL parsed once, with its host in the ASCII form that the connection and the Host header
// use (an IP literal as written). A host with no ASCII form keeps the reason as its error: the
// URL can still be checked, and a request to it fails before anything is sent.
struct RequestUrl {
  std::string text;  // as the caller gave it; errors show it without a password
  Url url;
  Result<std::string> asciiHost;
};

// Parses `text` and works out its host's ASCII form. The error is the URL parser's, which
// never repeats the URL.
Result<RequestUrl> parseRequestUrl(std::string_view text);

// One request for the HTTP client. The body is a view: its bytes stay with the caller (the
// Operation), who keeps them alive until the request has been sent, and go out from there
// without being copied again.
struct HttpRequest {
  std::string method;
  RequestUrl target;  // where it goes; errors show its text without a password
  HttpHeaders headers;
  std::optional<std::span<const std::uint8_t>> body;  // nothing: the request has no body
  Deadline deadline;  // the caller's; the client's own time limit is added when sending
  // Told, on the sending thread, how much of the request went out once writing it has ended,
  // before the answer is awaited (a renegotiation, and its token signature, come after).
  std::function<void(RequestSent)> onWritten;
};

// Makes a request to `url`, already parsed. The error is "net/http: invalid method
// \"<method>\"" when the method is not an HTTP token.
Result<HttpRequest> makeRequest(std::string_view method, const RequestUrl& url,
                                std::optional<std::span<const std::uint8_t>> body,
                                const Deadline& deadline);

// The request line and header section as they go on the wire, and whether the transport asked
// for gzip on its own (so it decodes a gzip answer). The header order is fixed: Host,
// User-Agent (none when unset or empty), Content-Length, the other set headers in ascending byte
// order of their keys (a "Trailer" header is never written), then "Accept-Encoding: gzip" when
// the request has no Accept-Encoding or Range of its own (one set with an empty value counts
// as its own) and is not a HEAD, then "Connection: close". GET and HEAD go out without body and
// without Content-Length; other methods carry Content-Length for a body of one byte or more,
// and 0 for an empty body of POST, PUT and PATCH; a body is never sent in chunks. Values go out
// without leading and trailing blanks and tabs.
// Refuses, before anything is sent, a key that is not an HTTP token ("net/http: invalid header
// field name \"<key>\"") and a value with a control byte other than tab ("net/http: invalid
// header field value for \"<key>\"", never the value); also a host with no ASCII form.
struct RequestHead {
  std::string bytes;
  bool askedForGzip = false;
  bool sendsBody = false;  // the body follows the head
};
Result<RequestHead> writeRequestHead(const HttpRequest& request);

// The start of an error about a request: the method with its first letter in upper case and
// the rest in lower case, and the URL in double quotes, a password in it replaced by "xxxxx":
// Post "https://h/x"
std::string requestErrorPrefix(std::string_view method, std::string_view url_text);

}  // namespace varlow
