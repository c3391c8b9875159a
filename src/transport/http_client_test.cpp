#include "transport/http_client.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <string>

#include "support/bytes.hpp"
#include "support/gzip.hpp"
#include "support/memory_stream.hpp"
#include "support/request_url.hpp"

namespace varlow {
namespace {

using namespace std::chrono_literals;
using test::MemoryPeer;

using test::bytes;

std::string headerList(const HttpHeaders& headers) {
  std::string out;
  for (const HttpHeader& h : headers.entries()) out += h.key + ": " + h.value + "|";
  return out;
}

class HttpClientTest : public ::testing::Test {
 protected:
  std::shared_ptr<MemoryPeer> peer_ = std::make_shared<MemoryPeer>();
  HttpClient client_{MemoryPeer::connector(peer_), 10s};

  Result<HttpResponse> send(std::string_view method, std::string_view url,
                            std::optional<std::string_view> body = std::nullopt,
                            std::vector<std::pair<std::string, std::string>> headers = {},
                            const Deadline& deadline = Deadline::none(),
                            const HttpClient* client = nullptr) {
    std::optional<std::span<const std::uint8_t>> view;
    if (body) view = bytes(*body);
    auto request = test::requestTo(method, url, view, deadline);
    if (!request) return fail(request.error());
    for (auto& [key, value] : headers) request->headers.set(key, value);
    return (client ? *client : client_).send(*request);
  }
};

TEST_F(HttpClientTest, WritesTheRequestReadsTheResponseAndClosesWithTheBody) {
  peer_->answer = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 4\r\n\r\n<a/>";
  peer_->tlsVersion = 0x0303;
  auto response =
      send("POST", "https://ws.example.br/svc?x=1", "<soap/>", {{"Content-Type", "text/xml"}});
  ASSERT_TRUE(response) << response.error().text;
  EXPECT_EQ(peer_->host, "ws.example.br");
  EXPECT_EQ(peer_->port, "443");
  EXPECT_EQ(peer_->written,
            "POST /svc?x=1 HTTP/1.1\r\nHost: ws.example.br\r\nContent-Length: 7\r\n"
            "Content-Type: text/xml\r\nAccept-Encoding: gzip\r\nConnection: close\r\n\r\n<soap/>");
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->tlsVersion, 0x0303);
  EXPECT_EQ(headerList(response->headers), "Content-Type: text/xml|Content-Length: 4|");
  EXPECT_FALSE(peer_->closed);
  EXPECT_EQ(readUpTo(response->body, 100).value(), "<a/>");
  response->body.close();
  EXPECT_TRUE(peer_->closed);
  EXPECT_EQ(response->body.read(std::span<std::uint8_t>()).error().text,
            "read on closed response body");
}

TEST_F(HttpClientTest, GzipIsDecodedOnlyWhenTheClientAskedForIt) {
  const std::string compressed = test::gzip("decoded body");
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Encoding: GZip\r\nContent-Length: " +
                             std::to_string(compressed.size()) + "\r\nX-A: 1\r\n\r\n" + compressed;
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string method, body, headerList;
    std::string acceptEncoding;  // the request's Accept-Encoding lines
  };
  const std::string untouched =
      "Content-Encoding: GZip|Content-Length: " + std::to_string(compressed.size()) + "|X-A: 1|";
  const Case cases[] = {
      {"asked by the client", {}, "GET", "decoded body", "X-A: 1|", "Accept-Encoding: gzip\r\n"},
      {"the request's own Accept-Encoding",
       {{"accept-encoding", "gzip"}},
       "GET",
       compressed,
       untouched,
       "Accept-Encoding: gzip\r\n"},
      {"the request's own empty Accept-Encoding",
       {{"Accept-Encoding", ""}},
       "GET",
       compressed,
       untouched,
       "Accept-Encoding: \r\n"},
      {"HEAD never asks", {}, "HEAD", "", untouched, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer_ = std::make_shared<MemoryPeer>();
    peer_->answer = answer;
    HttpClient client(MemoryPeer::connector(peer_), 10s);
    auto response = send(c.method, "https://h.example/", std::nullopt, c.headers, {}, &client);
    ASSERT_TRUE(response) << response.error().text;
    EXPECT_EQ(peer_->written, c.method + " / HTTP/1.1\r\nHost: h.example\r\n" + c.acceptEncoding +
                                  "Connection: close\r\n\r\n");
    EXPECT_EQ(headerList(response->headers), c.headerList);
    EXPECT_EQ(readUpTo(response->body, 1000).value(), c.body);
  }
}

TEST_F(HttpClientTest, ACorruptOrTruncatedGzipBodyFailsTheRead) {
  const std::string compressed = test::gzip("some text that compresses");
  struct Case {
    std::string name, body, error;
  };
  const Case cases[] = {
      {"truncated", compressed.substr(0, compressed.size() / 2), "unexpected EOF"},
      {"not gzip", "plain text body", "gzip: corrupt data: incorrect header check"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer_ = std::make_shared<MemoryPeer>();
    peer_->answer = "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n" + c.body;
    HttpClient client(MemoryPeer::connector(peer_), 10s);
    auto response = send("GET", "https://h.example/", std::nullopt, {}, {}, &client);
    ASSERT_TRUE(response) << response.error().text;
    EXPECT_EQ(readUpTo(response->body, 1000).error().text, c.error);
  }
}

TEST_F(HttpClientTest, RedirectsAreHandedBackNeverFollowed) {
  struct Case {
    std::string name, answer, error;
    int status;
    std::string location;
  };
  const Case cases[] = {
      {"302 with Location",
       "HTTP/1.1 302 Found\r\nLocation: https://other.example/x\r\n"
       "Content-Length: 5\r\n\r\nmoved",
       "", 302, "https://other.example/x"},
      {"308 with a relative Location",
       "HTTP/1.1 308 Permanent\r\nLocation: /y\r\n"
       "Content-Length: 5\r\n\r\nmoved",
       "", 308, "/y"},
      {"301 without Location", "HTTP/1.1 301 Moved\r\nContent-Length: 5\r\n\r\nmoved", "", 301, ""},
      {"300 is no redirect",
       "HTTP/1.1 300 Choices\r\nLocation: %zz\r\nContent-Length: 5\r\n\r\n"
       "moved",
       "", 300, "%zz"},
      {"302 with an unparsable Location", "HTTP/1.1 302 Found\r\nLocation: https://h/%zz\r\n\r\n",
       "Get \"https://h.example/\": failed to parse Location header: URL has an invalid "
       "percent-escape in its path",
       0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer_ = std::make_shared<MemoryPeer>();
    peer_->answer = c.answer;
    HttpClient client(MemoryPeer::connector(peer_), 10s);
    auto response = send("GET", "https://h.example/", std::nullopt, {}, {}, &client);
    EXPECT_EQ(peer_->connects, 1);
    if (!c.error.empty()) {
      EXPECT_EQ(response ? "" : response.error().text, c.error);
      continue;
    }
    ASSERT_TRUE(response) << response.error().text;
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->headers.get("Location").value_or(""), c.location);
    EXPECT_EQ(readUpTo(response->body, 100).value(), "moved");
  }
}

TEST_F(HttpClientTest, SendErrorsNameMethodAndUrl) {
  peer_->connectError = "dial tcp 127.0.0.2:443: connect: Connection refused";
  EXPECT_EQ(send("POST", "https://user:pw@h.example/x", "b").error().text,
            "Post \"https://user:xxxxx@h.example/x\": dial tcp 127.0.0.2:443: connect: "
            "Connection refused");
  peer_->connectError =
      "tls: handshake with 127.0.0.2:443: token refused to sign: CKR_DEVICE_ERROR";
  EXPECT_EQ(send("GET", "https://h.example/").error().text,
            "Get \"https://h.example/\": tls: handshake with 127.0.0.2:443: token refused to sign: "
            "CKR_DEVICE_ERROR");
  EXPECT_EQ(send("GET", "http://h.example/").error().text,
            "Get \"http://h.example/\": unsupported protocol scheme \"http\"");
  EXPECT_EQ(peer_->connects, 2);

  // A refused header value stops the request before the connection is made.
  peer_->connectError.reset();
  EXPECT_EQ(send("post", "https://h.example/", "b", {{"x-secret", "top\nsecret"}}).error().text,
            "Post \"https://h.example/\": net/http: invalid header field value for \"X-Secret\"");
  EXPECT_EQ(peer_->connects, 2);
  EXPECT_EQ(peer_->written, "");

  peer_->answer = "garbage\r\n\r\n";
  EXPECT_EQ(send("HEAD", "https://h.example/").error().text,
            "Head \"https://h.example/\": malformed HTTP response \"garbage\"");
}

// A server that answers before it has read the whole body and closes: the write fails, and what
// the server sent decides.
TEST_F(HttpClientTest, AnAnswerThatArrivedBeforeAFailedWriteIsReported) {
  const std::string write_error = "write tcp 127.0.0.2:443: Broken pipe";
  const std::string refusal = "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 9\r\n\r\n";
  struct Case {
    const char* name;
    std::size_t accepted;  // request bytes the server took
    std::string answer;
    int status;        // 0: send fails
    std::string body;  // or the send's error, or the body read's error
  };
  const Case cases[] = {
      {"a refusal during the body", 150, refusal + "too large", 413, "too large"},
      {"a refusal during the head", 20, refusal + "too large", 413, "too large"},
      {"no answer: the write's error", 150, "", 0, "Post \"https://h.example/ws\": " + write_error},
      {"no whole head: the write's error", 150, "HTTP/1.1 413 Payload", 0,
       "Post \"https://h.example/ws\": " + write_error},
      {"a body cut short fails its read with the write's error", 150, refusal + "too", 413,
       "Post \"https://h.example/ws\": " + write_error},
  };
  const std::string body(4096, 'x');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer_ = std::make_shared<MemoryPeer>();
    peer_->writeError = write_error;
    peer_->accepted = c.accepted;
    peer_->answer = c.answer;
    const HttpClient client(MemoryPeer::connector(peer_), 10s);
    auto response = send("POST", "https://h.example/ws", body, {}, Deadline::none(), &client);
    if (c.status == 0) {
      ASSERT_FALSE(response);
      EXPECT_EQ(response.error().text, c.body);
      continue;
    }
    ASSERT_TRUE(response) << response.error().text;
    EXPECT_EQ(response->status, c.status);
    auto read = readUpTo(response->body, 100);
    EXPECT_EQ(read ? *read : read.error().text, c.body);
    EXPECT_EQ(peer_->written.size(), c.accepted);
  }
}

// What a failure says of the request: how much of it went out (as the writer was told too)
// and, where the client is the one that knows, its code.
TEST_F(HttpClientTest, AFailureSaysHowMuchWentOut) {
  struct Case {
    const char* name;
    std::optional<std::size_t> accepted;  // the server stops taking the request here
    std::string answer;
    std::vector<std::pair<std::string, std::string>> headers;
    bool failsOnRead;  // the head arrives; reading the body fails
    ErrorCode code;
    std::optional<RequestSent> written;  // what onWritten was told; nullopt: not called
    RequestSent sent;
  };
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n";
  const Case cases[] = {
      {"a header refused: nothing sent",
       std::nullopt,
       "",
       {{"X-A", "a\x01"}},
       false,
       ErrorCode::kRequestHeaderInvalid,
       std::nullopt,
       RequestSent::kNone},
      {"the first write taken by nobody",
       0,
       "",
       {},
       false,
       ErrorCode::kNone,
       RequestSent::kNone,
       RequestSent::kNone},
      {"a part of the head",
       20,
       "",
       {},
       false,
       ErrorCode::kNone,
       RequestSent::kPartial,
       RequestSent::kPartial},
      {"the head and a part of the body",
       150,
       "",
       {},
       false,
       ErrorCode::kNone,
       RequestSent::kPartial,
       RequestSent::kPartial},
      {"all of it, and no answer",
       std::nullopt,
       "",
       {},
       false,
       ErrorCode::kResponseIncomplete,
       RequestSent::kWhole,
       RequestSent::kWhole},
      {"all of it, and an answer that is not HTTP",
       std::nullopt,
       "garbage\r\n\r\n",
       {},
       false,
       ErrorCode::kResponseMalformed,
       RequestSent::kWhole,
       RequestSent::kWhole},
      {"a redirect to no URL",
       std::nullopt,
       "HTTP/1.1 302 Found\r\nLocation: https://a b/\r\nContent-Length: 0\r\n\r\n",
       {},
       false,
       ErrorCode::kRedirectUnusable,
       RequestSent::kWhole,
       RequestSent::kWhole},
      {"a body cut short",
       std::nullopt,
       head + "abc",
       {},
       true,
       ErrorCode::kResponseIncomplete,
       RequestSent::kWhole,
       RequestSent::kWhole},
  };
  const std::string body(4096, 'x');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer_ = std::make_shared<MemoryPeer>();
    if (c.accepted) {
      peer_->writeError = "write tcp 127.0.0.2:443: Broken pipe";
      peer_->accepted = *c.accepted;
    }
    peer_->answer = c.answer;
    const HttpClient client(MemoryPeer::connector(peer_), 10s);
    auto request = test::requestTo("POST", "https://h.example/ws", bytes(body), Deadline::none());
    ASSERT_TRUE(request);
    for (auto& [key, value] : c.headers) request->headers.set(key, value);
    std::optional<RequestSent> written;
    request->onWritten = [&](RequestSent sent) { written = sent; };
    auto response = client.send(*request);
    Error failure;
    if (c.failsOnRead) {
      ASSERT_TRUE(response) << response.error().text;
      auto read = readUpTo(response->body, 100);
      ASSERT_FALSE(read);
      failure = read.error();
    } else {
      ASSERT_FALSE(response);
      failure = response.error();
    }
    EXPECT_EQ(codeName(failure.code), codeName(c.code)) << failure.text;
    ASSERT_TRUE(failure.sent.has_value()) << failure.text;
    EXPECT_EQ(requestSentName(*failure.sent), requestSentName(c.sent));
    EXPECT_EQ(written, c.written);
  }
}

TEST_F(HttpClientTest, TimeLimits) {
  // The client's own limit ends the wait for the headers.
  peer_->answer = "HTTP/1.1 200 OK\r\n";
  peer_->hangAtEnd = true;
  HttpClient quick(MemoryPeer::connector(peer_), 100ms);
  const auto late = send("GET", "https://h.example/", std::nullopt, {}, {}, &quick);
  EXPECT_EQ(late.error().text,
            "Get \"https://h.example/\": context deadline exceeded (Client.Timeout exceeded while "
            "awaiting headers)");
  EXPECT_EQ(late.error().code, ErrorCode::kDeadlineExceeded);
  EXPECT_EQ(late.error().sent, RequestSent::kWhole);

  // The run's deadline came first.
  peer_->sent = 0;
  EXPECT_EQ(send("GET", "https://h.example/", std::nullopt, {}, Deadline::after(50ms)).error().text,
            "Get \"https://h.example/\": context deadline exceeded");

  // The headers arrived in time, the body did not.
  peer_->answer = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc";
  peer_->sent = 0;
  auto response = send("GET", "https://h.example/", std::nullopt, {}, {}, &quick);
  ASSERT_TRUE(response) << response.error().text;
  const auto read = readUpTo(response->body, 100);
  EXPECT_EQ(
      read.error().text,
      "context deadline exceeded (Client.Timeout or context cancellation while reading body)");
  EXPECT_EQ(read.error().code, ErrorCode::kDeadlineExceeded);
}

}  // namespace
}  // namespace varlow
