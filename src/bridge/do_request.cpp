#include "bridge/do_request.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "bridge/valid_header.hpp"

namespace varlow {
namespace {

// Keys the client writes itself or that would let a caller speak for us.
constexpr std::array<std::string_view, 7> kProtectedKeys = {"host",
                                                            "cookie",
                                                            "connection",
                                                            "authorization",
                                                            "content-length",
                                                            "transfer-encoding",
                                                            "proxy-authorization"};

std::string_view nameOf(ClientCertificateState state) {
  switch (state) {
    case ClientCertificateState::kSent: return client_certificate::kSent;
    case ClientCertificateState::kWithheld: return client_certificate::kWithheld;
    case ClientCertificateState::kNotRequested: break;
  }
  return client_certificate::kNotRequested;
}

}  // namespace

Result<Response> doRequest(const Deadline& deadline, const HttpClient& client, const Operation& op,
                           HttpMethod method, const RequestUrl& url,
                           std::function<void(RequestSent)> written) {
  std::optional<std::span<const std::uint8_t>> body;
  if (sendsBody(method)) {
    body = std::span(reinterpret_cast<const std::uint8_t*>(op.Body.data()), op.Body.size());
  }
  auto request = makeRequest(methodName(method), url, body, deadline);
  if (!request) {
    Error refused = std::move(request.error());
    refused.sent = RequestSent::kNone;
    return fail(withCodeIfNone(std::move(refused), ErrorCode::kRequestHeaderInvalid));
  }

  request->onWritten = std::move(written);
  HttpHeaders& headers = request->headers;
  headers.set("User-Agent", std::string(kUserAgent));
  headers.set("Accept", std::string(kAccept));
  if (!op.ContentType.empty()) headers.set("Content-Type", op.ContentType);
  if (!op.SOAPAction.empty()) headers.set("SOAPAction", op.SOAPAction);
  for (const auto& [key, value] : op.Headers) {
    if (!validHeader(key, value)) continue;
    if (std::ranges::find(kProtectedKeys, asciiLowered(key)) != kProtectedKeys.end()) continue;
    headers.set(key, value);
  }

  auto response = client.send(*request);
  if (!response) return fail(std::move(response.error()));
  // The body closes its connection when it ends, also on the early ways out below.
  auto bytes = readUpTo(response->body, kMaxResponseBody + 1);
  // Read once the body has ended: a server may ask for the certificate only by renegotiating
  // while it answers.
  const ClientCertificateState certificate = response->body.clientCertificate();
  response->body.close();
  if (!bytes) return fail(std::move(bytes.error()));
  if (bytes->size() > kMaxResponseBody) {
    return fail(
        Error{std::string(kBodyTooLarge), {}, ErrorCode::kResponseTooLarge, RequestSent::kWhole});
  }

  Response out = successResponse();
  out.StatusCode = response->status;
  out.ContentType = std::string(response->headers.get("Content-Type").value_or(""));
  // The headers move into the Response rather than being copied: a large section is never
  // held twice.
  for (HttpHeader& h : response->headers.takeEntries()) {
    auto [entry, fresh] = out.Headers.try_emplace(std::move(h.key), std::move(h.value));
    if (!fresh) entry->second.append(", ").append(h.value);
  }
  if (response->tlsVersion != 0) {
    char version[16];
    std::snprintf(version, sizeof version, "0x%x", static_cast<unsigned>(response->tlsVersion));
    out.TLSVersion = version;
    out.ClientCertificate = nameOf(certificate);
  }
  out.Body = std::move(*bytes);
  out.BodyBase64 = !isValidUtf8(out.Body);
  return out;
}

Error requestDeadlineError(const Operation& op, HttpMethod method) {
  return wrap(requestErrorPrefix(methodName(method), op.URL),
              Error{kDeadlineExceeded, {}, ErrorCode::kDeadlineExceeded});
}

}  // namespace varlow
