#include "transport/http_request.hpp"

#include <algorithm>
#include <vector>

#include "base/ascii.hpp"
#include "platform/idna.hpp"
#include "transport/http_method.hpp"
#include "transport/http_syntax.hpp"

namespace varlow {
namespace {

void appendLine(std::string& out, std::string_view key, std::string_view value) {
  out.append(key).append(": ").append(value).append("\r\n");
}

}  // namespace

Result<RequestUrl> parseRequestUrl(std::string_view text) {
  auto parsed = parseUrl(text);
  if (!parsed) return fail(std::move(parsed.error()));
  RequestUrl url{std::string(text), std::move(*parsed), {}};
  url.asciiHost = url.url.hostIsIpv6Literal ? Result<std::string>(url.url.host)
                                            : platform::hostToAscii(url.url.host);
  return url;
}

Result<HttpRequest> makeRequest(std::string_view method, const RequestUrl& url,
                                std::optional<std::span<const std::uint8_t>> body,
                                const Deadline& deadline) {
  if (!isToken(method)) return fail("net/http: invalid method \"" + std::string(method) + "\"");
  HttpRequest request;
  request.method = std::string(method);
  request.target = url;
  request.body = body;
  request.deadline = deadline;
  return request;
}

Result<RequestHead> writeRequestHead(const HttpRequest& request) {
  const HttpHeaders& headers = request.headers;
  // Written by the rules below, or never written, whatever the caller set.
  static constexpr std::string_view kWrittenApart[] = {"Host", "User-Agent", "Content-Length",
                                                       "Transfer-Encoding", "Trailer"};
  std::vector<const HttpHeader*> others;
  for (const HttpHeader& h : headers.entries()) {
    if (!isToken(h.key)) {
      return fail("net/http: invalid header field name \"" + h.key + "\"",
                  ErrorCode::kRequestHeaderInvalid);
    }
    if (!validFieldValue(h.value)) {
      return fail("net/http: invalid header field value for \"" + h.key + "\"",
                  ErrorCode::kRequestHeaderInvalid);
    }
    if (std::ranges::find(kWrittenApart, h.key) == std::end(kWrittenApart)) others.push_back(&h);
  }
  std::ranges::stable_sort(others, {}, &HttpHeader::key);

  const Url& url = request.target.url;
  const Result<std::string>& host = request.target.asciiHost;
  if (!host) return fail(wrap("invalid host in request URL", host.error()));
  std::string host_header = url.hostIsIpv6Literal ? url.hostPort() : *host;
  if (!url.hostIsIpv6Literal && !url.port.empty()) host_header += ":" + url.port;

  RequestHead head;
  std::string& out = head.bytes;
  out.append(request.method).append(" ").append(url.requestTarget());
  out.append(" HTTP/1.1\r\n");
  appendLine(out, "Host", host_header);
  if (auto agent = headers.get("User-Agent"); agent && !trimBlanks(*agent).empty()) {
    appendLine(out, "User-Agent", trimBlanks(*agent));
  }

  // Many servers expect a length for these methods even when there is nothing to send.
  const std::string_view method = request.method;
  const std::size_t length = request.body ? request.body->size() : 0;
  if (sendsBody(method) &&
      (length > 0 || method == "POST" || method == "PUT" || method == "PATCH")) {
    appendLine(out, "Content-Length", std::to_string(length));
    head.sendsBody = length > 0;
  }

  for (const HttpHeader* h : others) appendLine(out, h->key, trimBlanks(h->value));

  // A header the caller set with an empty value is still the caller's: it went out above, and a
  // second Accept-Encoding line would contradict it.
  const auto absent = [&](std::string_view key) { return !headers.get(key); };
  head.askedForGzip = absent("Accept-Encoding") && absent("Range") && method != "HEAD";
  if (head.askedForGzip) appendLine(out, "Accept-Encoding", "gzip");
  appendLine(out, "Connection", "close");
  out.append("\r\n");
  return head;
}

std::string requestErrorPrefix(std::string_view method, std::string_view url_text) {
  std::string name = method.empty() ? std::string("Get") : std::string(method);
  for (std::size_t i = 0; i < name.size(); ++i) {
    char& c = name[i];
    c = i == 0 ? asciiUpper(c) : asciiLower(c);
  }

  // The password of "scheme://user:password@host" never reaches an error text.
  std::string url(url_text);
  const std::size_t scheme_end = url.find_first_of(":/?#");
  if (scheme_end != std::string::npos && url.compare(scheme_end, 3, "://") == 0) {
    const std::size_t start = scheme_end + 3;
    const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
    const std::size_t at = url.rfind('@', end - 1);
    if (at != std::string::npos && at >= start) {
      if (const std::size_t colon = url.find(':', start); colon < at) {
        url.replace(colon + 1, at - colon - 1, "xxxxx");
      }
    }
  }
  return name + " \"" + url + "\"";
}

}  // namespace varlow
