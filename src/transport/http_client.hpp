#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/deadline.hpp"
#include "base/error.hpp"
#include "transport/byte_stream.hpp"
#include "transport/http_headers.hpp"
#include "transport/http_request.hpp"
#include "transport/http_response.hpp"

namespace varlow {

// A response's body as it arrives, read under the deadline of its request. It owns the
// connection: closing it, or letting it end, closes the connection, read to its end or not.
class HttpBody {
 public:
  HttpBody() = default;  // no body, no connection
  HttpBody(std::unique_ptr<BufferedStream> connection, std::unique_ptr<ByteSource> source,
           const Deadline& deadline);
  HttpBody(HttpBody&&) noexcept;
  HttpBody& operator=(HttpBody&&) noexcept;
  ~HttpBody();

  // Reads at most buffer.size() decoded body bytes; 0 at the end. When the deadline ends the
  // read the error is "context deadline exceeded (Client.Timeout or context cancellation while
  // reading body)"; otherwise the framing's, the decoder's or the connection's own text.
  Result<std::size_t> read(std::span<std::uint8_t> buffer);
  // Closes the connection; later reads fail.
  void close();
  // What became of our client certificate on the connection, a renegotiation while the body
  // was read included; after close(), as it stood when the connection closed.
  ClientCertificateState clientCertificate() const;
  // Makes a read that fails for any reason but the deadline fail with `unsent` instead: the
  // request could not be written whole, so a body cut short is that failure, not its own.
  void failReadsWith(Error unsent);

 private:
  // Declared before the source, which reads from it, so it ends after the source.
  std::unique_ptr<BufferedStream> connection_;
  std::unique_ptr<ByteSource> source_;
  Deadline deadline_;
  bool closed_ = false;
  std::optional<Error> unsent_;
  ClientCertificateState client_certificate_ = ClientCertificateState::kNotRequested;
};

// Reads the body until its end or until `limit` bytes have arrived, whichever comes first:
// never a byte more than `limit`, so a caller who wants to see an excess asks for one more.
Result<std::string> readUpTo(HttpBody& body, std::size_t limit);

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;  // as received, keys canonical
  int tlsVersion = 0;   // the protocol number (0x0303 for TLS 1.2); 0 without TLS
  HttpBody body;
};

// What the client does with a redirect whose Location parses.
enum class RedirectDecision {
  kUseLastResponse,  // hand the redirect response itself to the caller, body unread
};

// The client's redirect policy: whatever the target and the requests sent so far, the redirect
// response is the answer and the target is never contacted. It looks at neither argument.
RedirectDecision refuseRedirect(const Url& target, std::span<const HttpRequest> sent);

// The HTTP/1.1 client of a run: one new connection per request, straight to the URL's host
// (proxy settings are never consulted), closed with the response's body; gzip asked for and
// decoded as writeRequestHead says; redirects handed back unfollowed.
class HttpClient {
 public:
  // Opens the connection of one request to `host` (the URL's host in its ASCII form, an IPv6
  // literal without brackets) and `port`.
  using Connector = std::function<Result<std::unique_ptr<ByteStream>>(
      std::string_view host, std::string_view port, const Deadline& deadline)>;

  // Connects with TLS from `context` (the run's, not owned, which must outlive the client).
  // `timeout` is the total time limit of each request (the run gives whole seconds).
  HttpClient(SSL_CTX* context, Deadline::Clock::duration timeout);
  HttpClient(Connector connect, Deadline::Clock::duration timeout);

  // Sends `request` and reads the response's status and headers; the body is the caller's to
  // read and close. The request's time limit is the earlier of now + timeout and the request's
  // own deadline, for the exchange and for the body. A redirect (301, 302, 303, 307, 308) is
  // handed back as it came, Location included; one whose Location cannot be parsed fails.
  // When writing the request fails, what the server already sent is still read: a response
  // head that arrived is handed back like any other (a server refusing a body it will not read
  // whole); without one, the write's error is the error, and a body that then ends early fails
  // its read with it too.
  // Errors: `Post "<url>": <cause>` (see requestErrorPrefix), the cause being the connection's
  // error, the header refusal of writeRequestHead, a malformed response, "failed to parse
  // Location header: <reason>", or, when the time ran out before the headers arrived,
  // "context deadline exceeded (Client.Timeout exceeded while awaiting headers)" ("context
  // deadline exceeded" when the request's own deadline was the earlier). Every error says how
  // much of the request went out (Error::sent: none before the first byte reached the
  // connection, partial, whole) and carries its code: the connection's, request_header_invalid,
  // response_malformed, response_incomplete, redirect_unusable, deadline_exceeded. A body read
  // that fails says whole (or the failed write's), with response_incomplete, response_malformed
  // (the chunked framing) or deadline_exceeded.
  Result<HttpResponse> send(const HttpRequest& request) const;

 private:
  Connector connect_;
  Deadline::Clock::duration timeout_;
};

}  // namespace varlow
