#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "base/deadline.hpp"
#include "base/error.hpp"
#include "bridge/records.hpp"
#include "transport/http_client.hpp"
#include "transport/http_method.hpp"
#include "transport/http_request.hpp"

namespace varlow {

// The largest response body taken, in bytes; a longer one is refused with kBodyTooLarge.
inline constexpr std::size_t kMaxResponseBody = 20 * 1024 * 1024;
inline constexpr std::string_view kBodyTooLarge = "Resposta HTTP excede 20 MB";
inline constexpr std::string_view kUserAgent = "VarlowA3Bridge-Pellix/0.4.0";
inline constexpr std::string_view kAccept =
    "application/xml,text/xml,application/soap+xml,application/json,*/*";

// One HTTP exchange for `op` with `method` (the one readOperation checked; op.Method is not read)
// to `url` (op.URL as validateDestination parsed it) through `client`, with `deadline` (the
// run's) as the request's own: the operation's body when the method sends one (sendsBody, so
// never for GET and HEAD); our User-Agent and Accept, the operation's Content-Type and Soapaction
// when given, then its extra headers that validHeader accepts and that are not one of the keys
// the client writes itself (host, cookie, connection, authorization, content-length,
// transfer-encoding, proxy-authorization). The body is read up to one byte past kMaxResponseBody
// and the connection closed on every way out. The Response carries ok true, status, the first
// Content-Type, the body, every header key with its values joined by ", ", and, with the TLS
// version as "0x%x", whether our client certificate was sent, withheld or not requested (as the
// connection stood once the body was read). Errors: the client's (request, send or body read) or
// kBodyTooLarge; the Response of a failure is not returned, so nothing of a partial answer leaks
// out.
// `written`, when given, is told how much of the request went out once writing it has ended.
// Every error says that too (Error::sent), and carries its code.
Result<Response> doRequest(const Deadline& deadline, const HttpClient& client, const Operation& op,
                           HttpMethod method, const RequestUrl& url,
                           std::function<void(RequestSent)> written = nullptr);

// The error of doRequest for `op` and `method` when the request's own deadline ends it:
// Get "<url>": context deadline exceeded (the URL without a password, as the client shows it).
Error requestDeadlineError(const Operation& op, HttpMethod method);

}  // namespace varlow
