#include "bridge/do_request.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <string>

#include "support/gzip.hpp"
#include "support/memory_stream.hpp"
#include "support/request_url.hpp"

namespace varlow {
namespace {

using namespace std::chrono_literals;
using test::MemoryPeer;

constexpr std::string_view kOkAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// The peer is kept beside the result so that what it recorded can still be read after exchange()
// has returned and its client is gone.
struct Exchange {
  std::shared_ptr<MemoryPeer> peer = std::make_shared<MemoryPeer>();
  Result<Response> result;
};

Exchange exchange(const Operation& op, std::string answer = std::string(kOkAnswer),
                  int tlsVersion = 0x0303) {
  Exchange out;
  out.peer->answer = std::move(answer);
  out.peer->tlsVersion = tlsVersion;
  const HttpClient client(MemoryPeer::connector(out.peer), 10s);
  // The method as readOperation would have found it in the record's text.
  out.result = doRequest(Deadline::after(10s), client, op, methodNamed(op.Method).value(),
                         test::urlOf(op.URL));
  return out;
}

// Host and path here are repeated literally in wire() and in the expected error texts, so a change
// to the URL must be made in all of them.
Operation operation(std::string method, std::string body = "") {
  Operation op;
  op.URL = "https://nfe.example.br/ws/NFeAutorizacao4.asmx";
  op.Method = std::move(method);
  op.Body = std::move(body);
  return op;
}

// The header section the client writes for every request of these tests, after the request
// line, Host and the lines a case gives.
std::string wire(std::string_view method, std::string_view middle, bool gzip = true) {
  // `middle` holds whole header lines, each with its own CRLF. A case with a body appends it to
  // the returned text, which already ends in the blank line.
  return std::string(method) + " /ws/NFeAutorizacao4.asmx HTTP/1.1\r\nHost: nfe.example.br\r\n" +
         std::string(middle) + (gzip ? "Accept-Encoding: gzip\r\n" : "") +
         "Connection: close\r\n\r\n";
}

TEST(DoRequest, WhatGoesOnTheWire) {
  const std::string ua = "User-Agent: VarlowA3Bridge-Pellix/0.4.0\r\n";
  const std::string accept =
      "Accept: application/xml,text/xml,application/soap+xml,application/json,*/*\r\n";
  struct Case {
    std::string name;
    Operation op;
    std::string written;
  };
  std::vector<Case> cases;
  cases.push_back({"GET probe: no body even when one is given", operation("GET", "ignored"),
                   wire("GET", ua + accept)});
  cases.push_back({"HEAD: no body, no gzip", operation("HEAD", "ignored"),
                   wire("HEAD", ua + accept, /*gzip=*/false)});
  cases.push_back({"empty POST says 0", operation("POST"),
                   wire("POST", ua + "Content-Length: 0\r\n" + accept)});
  {
    Operation op = operation("POST", "0123456789");
    op.ContentType = "application/soap+xml; charset=utf-8";
    op.SOAPAction = "http://www.portalfiscal.inf.br/nfe/wsdl/NFeAutorizacao4";
    cases.push_back({"POST with content type and SOAPAction", std::move(op),
                     wire("POST", ua + "Content-Length: 10\r\n" + accept +
                                      "Content-Type: application/soap+xml; charset=utf-8\r\n"
                                      "Soapaction: http://www.portalfiscal.inf.br/nfe/wsdl/"
                                      "NFeAutorizacao4\r\n") +
                         "0123456789"});
  }
  {
    Operation op = operation("POST", "<x/>");
    op.Headers = {
        {"x-request-id", "42"},
        {"COOKIE", "a=1"},
        {"Host", "evil.example"},
        {"Proxy-Authorization", "Basic x"},
        {"connection", "keep-alive"},
        {"Content-Length", "1"},
        {"transfer-encoding", "chunked"},
        {"Authorization", "Bearer t"},
        {"accept", "text/plain"},
        {"USER-AGENT", "Mine/1.0"},
        {"x_under", "skipped"},
        {std::string(101, 'k'), "skipped"},
        {"", "skipped"},
        {"X-Big", std::string(8193, 'v')},
        {"X-Lf", "a\nb"},
        {"X-Max", std::string(8192, 'm')},
        {"X-Empty", ""},
        {"Trailer", "X-Never"},
    };
    cases.push_back({"extra headers: protected and invalid ones skipped", std::move(op),
                     wire("POST",
                          "User-Agent: Mine/1.0\r\nContent-Length: 4\r\n"
                          "Accept: text/plain\r\nX-Empty: \r\nX-Max: " +
                              std::string(8192, 'm') + "\r\nX-Request-Id: 42\r\n") +
                         "<x/>"});
  }
  {
    Operation op = operation("GET");
    op.Headers = {{"user-agent", ""}, {"Accept-Encoding", "identity"}};
    cases.push_back({"an empty User-Agent leaves none; own Accept-Encoding", std::move(op),
                     wire("GET", accept + "Accept-Encoding: identity\r\n", /*gzip=*/false)});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Exchange e = exchange(c.op);
    ASSERT_TRUE(e.result) << e.result.error().text;
    EXPECT_EQ(e.peer->written, c.written);
  }
}

// The method readOperation checked decides, not the record's text: a "test" operation's record
// may still say POST beside a body, and goes out as a bare GET.
TEST(DoRequest, TheCheckedMethodDecides) {
  const Operation op = operation("POST", "<x/>");
  struct Case {
    HttpMethod method;
    std::string_view requestLine;
    bool body;
  };
  static constexpr Case kCases[] = {
      {HttpMethod::kGet, "GET /ws/NFeAutorizacao4.asmx HTTP/1.1\r\n", false},
      {HttpMethod::kHead, "HEAD /ws/NFeAutorizacao4.asmx HTTP/1.1\r\n", false},
      {HttpMethod::kPost, "POST /ws/NFeAutorizacao4.asmx HTTP/1.1\r\n", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(methodName(c.method));
    auto peer = std::make_shared<MemoryPeer>();
    peer->answer = std::string(kOkAnswer);
    const HttpClient client(MemoryPeer::connector(peer), 10s);
    auto result = doRequest(Deadline::after(10s), client, op, c.method, test::urlOf(op.URL));
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_TRUE(peer->written.starts_with(c.requestLine)) << peer->written;
    EXPECT_EQ(peer->written.ends_with("\r\n\r\n<x/>"), c.body);
  }
  EXPECT_EQ(requestDeadlineError(op, HttpMethod::kHead).text,
            "Head \"https://nfe.example.br/ws/NFeAutorizacao4.asmx\": context deadline exceeded");
}

// A line feed in an extra header is silently dropped in the test above. A NUL there, or a line
// break in the content type or SOAPAction, instead fails the whole request.
TEST(DoRequest, ControlBytesInAValueFailBeforeAnythingIsSent) {
  struct Case {
    std::string name;
    Operation op;
    std::string error;
  };
  std::vector<Case> cases;
  {
    Operation op = operation("POST", "<x/>");
    // The explicit length of 7 keeps the NUL and what follows it; built from the literal alone,
    // the string would end after "se". The expected error names the header but does not show its
    // value.
    op.Headers = {{"X-Token", std::string("se\0cret", 7)}};
    cases.push_back({"NUL in an extra header", std::move(op),
                     "Post \"https://nfe.example.br/ws/NFeAutorizacao4.asmx\": net/http: invalid "
                     "header field value for \"X-Token\""});
  }
  {
    Operation op = operation("POST", "<x/>");
    op.ContentType = "text/xml\r\nX-Injected: 1";
    cases.push_back({"CR LF in the content type", std::move(op),
                     "Post \"https://nfe.example.br/ws/NFeAutorizacao4.asmx\": net/http: invalid "
                     "header field value for \"Content-Type\""});
  }
  {
    Operation op = operation("GET");
    op.SOAPAction = "urn:a\nb";
    cases.push_back({"line feed in the SOAPAction", std::move(op),
                     "Get \"https://nfe.example.br/ws/NFeAutorizacao4.asmx\": net/http: invalid "
                     "header field value for \"Soapaction\""});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Exchange e = exchange(c.op);
    // Success maps to an empty string, so a request that wrongly succeeds fails this comparison
    // instead of reading an error that is not there.
    EXPECT_EQ(e.result ? "" : e.result.error().text, c.error);
    EXPECT_EQ(e.peer->connects, 0);
    EXPECT_EQ(e.peer->written, "");
  }
}

TEST(DoRequest, WhatTheResponseCarries) {
  struct Case {
    std::string name, answer;
    int tlsVersion;
    std::int64_t status;
    std::string contentType, body, tls;
    std::map<std::string, std::string> headers;
  };
  const Case cases[] = {
      {"headers joined, first content type, TLS 1.2",
       "HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\ncontent-type: text/xml\r\nSet-Cookie: b=2\r\n"
       "Content-Type: text/html\r\nContent-Length: 4\r\n\r\n<a/>",
       0x0303,
       200,
       "text/xml",
       "<a/>",
       "0x303",
       {{"Content-Length", "4"},
        {"Content-Type", "text/xml, text/html"},
        {"Set-Cookie", "a=1, b=2"}}},
      {"a 500 is a success; no content type",
       "HTTP/1.1 500 Internal\r\n\r\nfault",
       0x0303,
       500,
       "",
       "fault",
       "0x303",
       {}},
      {"a 302 with its Location and body",
       "HTTP/1.1 302 Found\r\nLocation: https://other.example/\r\nContent-Length: 5\r\n\r\nmoved",
       0x0301,
       302,
       "",
       "moved",
       "0x301",
       {{"Content-Length", "5"}, {"Location", "https://other.example/"}}},
      {"no TLS state, no TLS version", "HTTP/1.1 204 No Content\r\n\r\n", 0, 204, "", "", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Exchange e = exchange(operation("GET"), c.answer, c.tlsVersion);
    ASSERT_TRUE(e.result) << e.result.error().text;
    const Response& r = *e.result;
    EXPECT_TRUE(r.OK);
    EXPECT_EQ(r.StatusCode, c.status);
    EXPECT_EQ(r.ContentType, c.contentType);
    EXPECT_EQ(r.Body, c.body);
    EXPECT_EQ(r.TLSVersion, c.tls);
    // Only a TLS state says anything of the certificate; this peer never asks for one.
    EXPECT_EQ(r.ClientCertificate, c.tls.empty() ? "" : "not_requested");
    EXPECT_EQ(r.Headers, c.headers);
    EXPECT_EQ(r.Stage, "");
    EXPECT_EQ(r.Error, "");
    EXPECT_TRUE(e.peer->closed);
  }
}

// A body that is not valid UTF-8 also comes as its exact bytes (after the transport's own gzip
// decoding), since its text has U+FFFD for each invalid byte; a valid one does not.
TEST(DoRequest, ABodyThatIsNotUtf8KeepsItsBytes) {
  const auto answer = [](std::string_view headers, std::string_view body) {
    return "HTTP/1.1 200 OK\r\n" + std::string(headers) +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
  };
  struct Case {
    std::string name, answer, body;
    bool base64;
  };
  const Case cases[] = {
      {"valid UTF-8", answer("", "S\xC3\xA3o Paulo"), "S\xC3\xA3o Paulo", false},
      {"ISO-8859-1", answer("", "S\xE3o Paulo"), "S\xE3o Paulo", true},
      {"gzip decoded first", answer("Content-Encoding: gzip\r\n", test::gzip("S\xE3o Paulo")),
       "S\xE3o Paulo", true},
      {"a surrogate's encoding is not UTF-8", answer("", "\xED\xA0\x80"), "\xED\xA0\x80", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Exchange e = exchange(operation("GET"), c.answer);
    ASSERT_TRUE(e.result) << e.result.error().text;
    EXPECT_EQ(e.result->Body, c.body);
    EXPECT_EQ(e.result->BodyBase64, c.base64);
  }
}

TEST(DoRequest, BodyLimitAndReadFailures) {
  const auto answer = [](std::size_t size, bool chunked) {
    std::string body(size, 'x');
    if (!chunked) {
      return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" + body;
    }
    char hex[32];
    std::snprintf(hex, sizeof hex, "%zx", size);
    return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(hex) + "\r\n" +
           body + "\r\n0\r\n\r\n";
  };
  struct Case {
    std::string name, answer, error;
    std::size_t bodySize;
  };
  const Case cases[] = {
      {"exactly the limit", answer(kMaxResponseBody, false), "", kMaxResponseBody},
      {"exactly the limit, chunked", answer(kMaxResponseBody, true), "", kMaxResponseBody},
      {"one byte over", answer(kMaxResponseBody + 1, false), "Resposta HTTP excede 20 MB", 0},
      {"far over, until close",
       "HTTP/1.1 200 OK\r\n\r\n" + std::string(kMaxResponseBody + 5000, 'y'),
       "Resposta HTTP excede 20 MB", 0},
      {"cut short after a 200", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial",
       "unexpected EOF", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Exchange e = exchange(operation("POST", "<x/>"), c.answer);
    EXPECT_EQ(e.result ? "" : e.result.error().text, c.error);
    if (e.result) {
      EXPECT_EQ(e.result->Body.size(), c.bodySize);
    }
    EXPECT_TRUE(e.peer->closed);
    // Nothing past the byte that shows an excess was taken from the connection.
    if (c.error == kBodyTooLarge) {
      EXPECT_LE(e.peer->sent, c.answer.find("\r\n\r\n") + 4 + kMaxResponseBody + 1);
    }
  }

  // A connection that breaks inside the body: the read error, nothing of the answer.
  Exchange e;
  e.peer->answer = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial";
  e.peer->endError = "tls: read from 127.0.0.2:443: Connection reset by peer";
  const HttpClient client(MemoryPeer::connector(e.peer), 10s);
  const Operation op = operation("GET");
  auto result = doRequest(Deadline::none(), client, op, HttpMethod::kGet, test::urlOf(op.URL));
  EXPECT_EQ(result ? "" : result.error().text,
            "tls: read from 127.0.0.2:443: Connection reset by peer");
}

}  // namespace
}  // namespace varlow
