#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "base/openssl_ptr.hpp"
#include "support/gzip.hpp"
#include "support/request_url.hpp"
#include "support/test_pki.hpp"
#include "support/tls_endpoints.hpp"
#include "transport/http_client.hpp"
#include "transport/tls_config.hpp"

// The HTTP client over a real TLS connection to an in-process OpenSSL server.

namespace varlow {
namespace {

using namespace std::chrono_literals;

constexpr const char* kAddress = "127.0.0.57";

// Accepts one connection on kAddress:443, reads the request head, writes `answer` and closes
// without close_notify.
class OneAnswerServer {
 public:
  OneAnswerServer(SSL_CTX* context, std::string answer)
      : server_(kAddress, context, [this, answer = std::move(answer)](SSL* ssl, test::TestSocket) {
          if (SSL_accept(ssl) != 1) return;
          char buffer[4096];
          while (request_.find("\r\n\r\n") == std::string::npos) {
            const int n = SSL_read(ssl, buffer, sizeof buffer);
            if (n <= 0) break;
            request_.append(buffer, static_cast<std::size_t>(n));
          }
          SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
        }) {}
  // What the client sent; call after the exchange.
  const std::string& request() {
    server_.wait();
    return request_;
  }

 private:
  std::string request_;  // before server_: its thread writes here
  test::OneConnectionServer server_;
};

TEST(HttpClientOverTls, AChunkedGzipAnswerIsDecoded) {
  const testpki::Name ca_name = {{"CN", "HTTP Test CA"}};
  const X509Ptr ca = testpki::parse(
      testpki::makeCertificate({.subject = ca_name, .key = testpki::rsaKey(60, 2048), .ca = true}));
  const X509Ptr server_cert =
      testpki::parse(testpki::makeCertificate({.subject = {{"CN", "server"}},
                                               .issuer = ca_name,
                                               .key = testpki::rsaKey(61, 2048),
                                               .signingKey = testpki::rsaKey(60, 2048),
                                               .ca = false,
                                               .subjectAltName = std::string("IP:") + kAddress}));
  auto client_ctx = test::clientContext(ca.get());
  ASSERT_TRUE(client_ctx) << client_ctx.error().text;
  const SslCtxPtr server_ctx = test::serverContext(server_cert.get(), testpki::rsaKey(61, 2048));

  const std::string body = test::gzip(std::string(100000, 'a') + "end");
  char size[32];
  std::snprintf(size, sizeof size, "%zx", body.size());
  OneAnswerServer server(server_ctx.get(),
                         "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked"
                         "\r\nContent-Type: text/plain\r\n\r\n" +
                             std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n");

  const HttpClient client(client_ctx->get(), 10s);
  auto request = test::requestTo("GET", std::string("https://") + kAddress + "/probe?x",
                                 std::nullopt, Deadline::after(10s));
  ASSERT_TRUE(request) << request.error().text;
  request->headers.set("User-Agent", "test");
  auto response = client.send(*request);
  ASSERT_TRUE(response) << response.error().text;
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->tlsVersion, 0x0303);
  EXPECT_EQ(response->headers.get("Content-Type").value_or(""), "text/plain");
  EXPECT_FALSE(response->headers.get("Content-Encoding"));
  auto text = readUpTo(response->body, 200000);
  ASSERT_TRUE(text) << text.error().text;
  EXPECT_EQ(text->size(), 100003u);
  EXPECT_TRUE(text->ends_with("aend"));
  response->body.close();
  EXPECT_EQ(server.request(),
            "GET /probe?x HTTP/1.1\r\nHost: 127.0.0.57\r\nUser-Agent: test\r\n"
            "Accept-Encoding: gzip\r\nConnection: close\r\n\r\n");
}

}  // namespace
}  // namespace varlow
