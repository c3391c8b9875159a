#include "transport/http_client.hpp"

#include <algorithm>
#include <utility>

#include "base/ascii.hpp"
#include "base/trace.hpp"
#include "transport/gzip_reader.hpp"
#include "transport/tls_connection.hpp"

namespace varlow {
namespace {

constexpr std::string_view kBodyTimeout =
    "context deadline exceeded (Client.Timeout or context cancellation while reading body)";
constexpr std::string_view kHeadersTimeout =
    "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";

class TlsStream : public ByteStream {
 public:
  explicit TlsStream(TlsConnection connection) : connection_(std::move(connection)) {}
  Result<std::size_t> read(std::span<std::uint8_t> buffer, const Deadline& deadline) override {
    return connection_.read(buffer, deadline);
  }
  Result<void> writeAll(std::span<const std::uint8_t> data, const Deadline& deadline) override {
    return connection_.writeAll(data, deadline);
  }
  int protocolVersion() const override { return connection_.protocolVersion(); }
  ClientCertificateState clientCertificate() const override {
    return connection_.clientCertificate();
  }
  bool wroteAny() const override { return connection_.wroteApplicationData(); }

 private:
  TlsConnection connection_;
};

Error bodyTimeout() {
  return Error{std::string(kBodyTimeout), {}, ErrorCode::kDeadlineExceeded, RequestSent::kWhole};
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The status and the header names, never a header's value.
void traceResponseHead(const ResponseHead& head) {
  if (!trace::enabled()) return;
  trace::event(trace::name::kStatus, std::to_string(head.status));
  std::string names;
  for (const HttpHeader& header : head.headers.entries()) {
    names += (names.empty() ? "" : ", ") + header.key;
  }
  trace::event(trace::name::kHeaders,
               std::to_string(head.headers.entries().size()) + " fields: " + names);
}

std::span<const std::uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

RedirectDecision refuseRedirect(const Url&, std::span<const HttpRequest>) {
  return RedirectDecision::kUseLastResponse;
}

HttpBody::HttpBody(std::unique_ptr<BufferedStream> connection, std::unique_ptr<ByteSource> source,
                   const Deadline& deadline)
    : connection_(std::move(connection)), source_(std::move(source)), deadline_(deadline) {}
HttpBody::HttpBody(HttpBody&&) noexcept = default;
HttpBody& HttpBody::operator=(HttpBody&&) noexcept = default;
HttpBody::~HttpBody() = default;

Result<std::size_t> HttpBody::read(std::span<std::uint8_t> buffer) {
  if (closed_) return fail("read on closed response body");
  if (!source_ || buffer.empty()) return 0;
  if (deadline_.expired()) return fail(bodyTimeout());
  auto n = source_->read(buffer, deadline_);
  if (n) return n;
  if (deadline_.expired()) return fail(bodyTimeout());
  if (unsent_) return fail(*unsent_);
  // The head arrived and the request went out whole: what fails now is the answer coming in.
  Error failure = std::move(n.error());
  if (failure.code == ErrorCode::kNone || failure.code == ErrorCode::kConnectionLost ||
      failure.code == ErrorCode::kTlsFailed) {
    failure.code = ErrorCode::kResponseIncomplete;
  }
  if (!failure.sent) failure.sent = RequestSent::kWhole;
  return fail(std::move(failure));
}

void HttpBody::failReadsWith(Error unsent) { unsent_ = std::move(unsent); }

ClientCertificateState HttpBody::clientCertificate() const {
  return connection_ ? connection_->stream().clientCertificate() : client_certificate_;
}

void HttpBody::close() {
  if (connection_) client_certificate_ = connection_->stream().clientCertificate();
  source_.reset();
  connection_.reset();
  closed_ = true;
}

Result<std::string> readUpTo(HttpBody& body, std::size_t limit) {
  // One TLS record at most arrives per read: a larger step only cleared pages (16 of them for
  // the smallest answer) that no read would fill.
  constexpr std::size_t kStep = 16 * 1024;
  std::string out;
  // Room for the largest body at once: growing by doubling copied everything read so far on each
  // step and held the old and the new block together (about 48 MiB at the peak for a 20 MiB
  // body). Pages of the reservation that are never written are never made resident.
  out.reserve(limit);
  while (out.size() < limit) {
    const std::size_t had = out.size();
    out.resize(had + std::min(kStep, limit - had));
    auto n = body.read({reinterpret_cast<std::uint8_t*>(out.data()) + had, out.size() - had});
    if (!n) return fail(std::move(n.error()));
    out.resize(had + *n);
    if (*n == 0) break;
  }
  return out;
}

HttpClient::HttpClient(SSL_CTX* context, Deadline::Clock::duration timeout)
    : connect_([context](std::string_view host, std::string_view port,
                         const Deadline& deadline) -> Result<std::unique_ptr<ByteStream>> {
        auto connection = TlsConnection::open(context, host, port, deadline);
        if (!connection) return fail(std::move(connection.error()));
        return std::make_unique<TlsStream>(std::move(*connection));
      }),
      timeout_(timeout) {}

HttpClient::HttpClient(Connector connect, Deadline::Clock::duration timeout)
    : connect_(std::move(connect)), timeout_(timeout) {}

Result<HttpResponse> HttpClient::send(const HttpRequest& request) const {
  const Deadline own_limit = Deadline::after(timeout_);
  const Deadline deadline = own_limit.earlier(request.deadline);
  // How much of the request has gone out; a failure says so, whatever its cause.
  RequestSent sent = RequestSent::kNone;
  const auto failure = [&](Error cause) {
    if (deadline.expired()) {
      // Whichever limit ended the wait is named; the connection's text would only say a wait
      // was cut short.
      const bool ours = !request.deadline.hasLimit() || own_limit.when() <= request.deadline.when();
      cause = Error{ours ? std::string(kHeadersTimeout) : std::string(kDeadlineExceeded),
                    {},
                    ErrorCode::kDeadlineExceeded};
    }
    cause.sent = sent;
    return fail(wrap(requestErrorPrefix(request.method, request.target.text), std::move(cause)));
  };

  const Url& url = request.target.url;
  if (url.scheme != "https") {
    return failure(Error{"unsupported protocol scheme \"" + url.scheme + "\"", {}});
  }
  if (!url.hasAuthority || url.host.empty()) return failure(Error{"no Host in request URL", {}});
  // Every header is judged before the connection is made: a refused one sends nothing.
  auto head = writeRequestHead(request);
  if (!head) return failure(std::move(head.error()));
  const Result<std::string>& host = request.target.asciiHost;
  if (!host) return failure(host.error());

  auto stream = connect_(*host, url.portOrDefault(), deadline);
  if (!stream) return failure(std::move(stream.error()));
  const int tls_version = (*stream)->protocolVersion();
  auto connection = std::make_unique<BufferedStream>(std::move(*stream));

  // A server may answer before it has read the whole request (a 413 for a body it will not take)
  // and close, so the rest of the body meets a broken pipe or a reset. The answer is what the
  // caller needs: whatever the server sent is read as usual, and the write's error stands only
  // when no response head arrived.
  trace::eventWith(trace::name::kRequest, [&] {
    return request.method + " https://" + url.hostPort() + url.rawPath +
           (url.hasQuery ? " (query of " + std::to_string(url.rawQuery.size()) + " bytes left out)"
                         : "") +
           ": head " + std::to_string(head->bytes.size()) + " bytes, body " +
           std::to_string(head->sendsBody ? request.body->size() : 0) + " bytes";
  });
  std::optional<Error> unsent;
  if (auto sent = connection->stream().writeAll(bytesOf(head->bytes), deadline); !sent) {
    unsent = std::move(sent.error());
  }
  if (!unsent && head->sendsBody) {
    if (auto sent = connection->stream().writeAll(*request.body, deadline); !sent) {
      unsent = std::move(sent.error());
    }
  }

  if (unsent) {
    trace::eventWith(trace::name::kRequest, trace::Outcome::kFailed,
                     [&] { return "not sent whole: " + unsent->text; });
    sent = connection->stream().wroteAny() ? RequestSent::kPartial : RequestSent::kNone;
    unsent->sent = sent;
  } else {
    sent = RequestSent::kWhole;
  }
  if (request.onWritten) request.onWritten(sent);
  auto response = readResponseHead(*connection, deadline);
  if (!response) {
    trace::eventWith(trace::name::kStatus, trace::Outcome::kFailed,
                     [&] { return "no answer: " + response.error().text; });
    if (unsent) return failure(std::move(*unsent));
    // Nothing came back for a request that went out: the connection's fault, or an answer that
    // is not HTTP.
    return failure(withCodeIfNone(std::move(response.error()), ErrorCode::kResponseMalformed));
  }
  traceResponseHead(*response);

  if (isRedirect(response->status)) {
    // A Location that is not even a URL reference is an error; any other is the policy's to
    // decide, and it never follows one.
    if (auto location = response->headers.get("Location"); location && !location->empty()) {
      auto target = parseUrl(*location);
      if (!target) {
        return failure(withCode(wrap("failed to parse Location header", std::move(target.error())),
                                ErrorCode::kRedirectUnusable));
      }
      switch (refuseRedirect(*target, std::span(&request, 1))) {
        case RedirectDecision::kUseLastResponse: break;
      }
    }
  }

  auto source = bodyFraming(*connection, request.method, *response);
  if (!source) {
    return failure(withCodeIfNone(std::move(source.error()), ErrorCode::kResponseMalformed));
  }
  if (head->askedForGzip) {
    if (auto encoding = response->headers.get("Content-Encoding");
        encoding && equalsIgnoringCase(*encoding, "gzip")) {
      *source = std::make_unique<GzipReader>(std::move(*source));
      response->headers.remove("Content-Encoding");
      response->headers.remove("Content-Length");
    }
  }

  HttpResponse out;
  out.status = response->status;
  out.headers = std::move(response->headers);
  out.tlsVersion = tls_version;
  out.body = HttpBody(std::move(connection), std::move(*source), deadline);
  if (unsent) {
    out.body.failReadsWith(
        wrap(requestErrorPrefix(request.method, request.target.text), std::move(*unsent)));
  }
  return out;
}

}  // namespace varlow
