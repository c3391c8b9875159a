#include "transport/http_request.hpp"
#include "support/bytes.hpp"
#include "support/request_url.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace varlow {
namespace {

using test::bytes;

using Headers = std::vector<std::pair<std::string, std::string>>;

TEST(WriteRequestHead, ExactBytes) {
  struct Case {
    std::string name, method, url;
    std::optional<std::string> body;
    Headers headers;  // set in this order
    std::string wire;
    bool gzip;
  };
  const Headers defaults = {{"User-Agent", "VarlowA3Bridge-Pellix/0.4.0"}, {"Accept", "*/*"}};
  const Case cases[] = {
      {"GET probe", "GET", "https://sefaz.example.br/ws/status?wsdl#frag", std::nullopt, defaults,
       "GET /ws/status?wsdl HTTP/1.1\r\nHost: sefaz.example.br\r\n"
       "User-Agent: VarlowA3Bridge-Pellix/0.4.0\r\nAccept: */*\r\n"
       "Accept-Encoding: gzip\r\nConnection: close\r\n\r\n",
       true},
      {"POST with extra headers, sorted by key, values trimmed",
       "POST",
       "https://h.example:443/a b",
       "<x/>",
       {{"User-Agent", "UA"},
        {"Soapaction", " urn:act\t"},
        {"Content-Type", "text/xml"},
        {"X-Request-Id", "7"},
        {"Accept", "*/*"},
        {"Trailer", "X-Never"},
        {"Accept-Encoding", "identity"}},
       "POST /a%20b HTTP/1.1\r\nHost: h.example:443\r\nUser-Agent: UA\r\nContent-Length: 4\r\n"
       "Accept: */*\r\nAccept-Encoding: identity\r\nContent-Type: text/xml\r\n"
       "Soapaction: urn:act\r\nX-Request-Id: 7\r\nConnection: close\r\n\r\n",
       false},
      {"HEAD asks for no gzip", "HEAD", "https://h.example", std::nullopt, defaults,
       "HEAD / HTTP/1.1\r\nHost: h.example\r\nUser-Agent: VarlowA3Bridge-Pellix/0.4.0\r\n"
       "Accept: */*\r\nConnection: close\r\n\r\n",
       false},
      {"empty POST says 0, empty User-Agent leaves none",
       "POST",
       "https://h.example/x",
       "",
       {{"User-Agent", ""}},
       "POST /x HTTP/1.1\r\nHost: h.example\r\nContent-Length: 0\r\n"
       "Accept-Encoding: gzip\r\nConnection: close\r\n\r\n",
       true},
      {"empty DELETE says nothing; Range stops gzip",
       "DELETE",
       "https://h.example/x",
       "",
       {{"Range", "bytes=0-1"}},
       "DELETE /x HTTP/1.1\r\nHost: h.example\r\nRange: bytes=0-1\r\nConnection: close\r\n\r\n",
       false},
      {"an empty Accept-Encoding is the request's own",
       "GET",
       "https://h.example/",
       std::nullopt,
       {{"Accept-Encoding", ""}},
       "GET / HTTP/1.1\r\nHost: h.example\r\nAccept-Encoding: \r\nConnection: close\r\n\r\n",
       false},
      {"an empty Range too",
       "GET",
       "https://h.example/",
       std::nullopt,
       {{"Range", ""}},
       "GET / HTTP/1.1\r\nHost: h.example\r\nRange: \r\nConnection: close\r\n\r\n",
       false},
      {"PUT with a body",
       "PUT",
       "https://[::1]:443/",
       "0123456789",
       {},
       "PUT / HTTP/1.1\r\nHost: [::1]:443\r\nContent-Length: 10\r\n"
       "Accept-Encoding: gzip\r\nConnection: close\r\n\r\n",
       true},
      {"IDN host in its ASCII form",
       "GET",
       "https://b\xc3\xbc"
       "cher.example/",
       std::nullopt,
       {},
       "GET / HTTP/1.1\r\nHost: xn--bcher-kva.example\r\n"
       "Accept-Encoding: gzip\r\nConnection: close\r\n\r\n",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::span<const std::uint8_t>> body;
    if (c.body) body = bytes(*c.body);
    auto request = test::requestTo(c.method, c.url, body, Deadline::none());
    ASSERT_TRUE(request) << request.error().text;
    for (const auto& [key, value] : c.headers) request->headers.set(key, value);
    auto head = writeRequestHead(*request);
    ASSERT_TRUE(head) << head.error().text;
    EXPECT_EQ(head->bytes, c.wire);
    EXPECT_EQ(head->askedForGzip, c.gzip);
    EXPECT_EQ(head->sendsBody, c.body && !c.body->empty());
  }
}

TEST(WriteRequestHead, RefusesControlBytesNamingTheKeyOnly) {
  struct Case {
    std::string key, value, error;
  };
  const Case cases[] = {
      {"X-Token", std::string("sec\0ret", 7),
       "net/http: invalid header field value for \"X-Token\""},
      {"SOAPAction", "a\r\nX-Injected: 1",
       "net/http: invalid header field value for \"Soapaction\""},
      {"Content-Type", "text/xml\n", "net/http: invalid header field value for \"Content-Type\""},
      {"X-Del", "a\x7f", "net/http: invalid header field value for \"X-Del\""},
      {"X-Tab", "a\tb", ""},
      {"X-Utf8", "\xc3\xa9", ""},
      {"Bad Key", "v", "net/http: invalid header field name \"Bad key\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    auto request = test::requestTo("POST", "https://h.example/", bytes("b"), Deadline::none());
    ASSERT_TRUE(request);
    request->headers.set(c.key, c.value);
    auto head = writeRequestHead(*request);
    EXPECT_EQ(head ? "" : head.error().text, c.error);
  }
}

TEST(MakeRequest, RefusesAnInvalidMethodOrUrl) {
  EXPECT_EQ(makeRequest("GE T", test::urlOf("https://h/"), std::nullopt, {}).error().text,
            "net/http: invalid method \"GE T\"");
  EXPECT_EQ(makeRequest("", test::urlOf("https://h/"), std::nullopt, {}).error().text,
            "net/http: invalid method \"\"");
  EXPECT_EQ(test::requestTo("GET", "https://h/%zz", std::nullopt, {}).error().text,
            "URL has an invalid percent-escape in its path");
  EXPECT_TRUE(makeRequest("PROPFIND", test::urlOf("https://h/"), std::nullopt, {}));
}

TEST(RequestErrorPrefix, MethodCaseAndNoPassword) {
  struct Case {
    std::string_view method, url, prefix;
  };
  static constexpr Case kCases[] = {
      {"POST", "https://h/x", "Post \"https://h/x\""},
      {"get", "https://h/x", "Get \"https://h/x\""},
      {"", "https://h/x", "Get \"https://h/x\""},
      {"HEAD", "https://user:s3cret@h/x?q=a@b", "Head \"https://user:xxxxx@h/x?q=a@b\""},
      {"PUT", "https://user@h/", "Put \"https://user@h/\""},
      {"GET", "https://u:p:q@h", "Get \"https://u:xxxxx@h\""},
      {"GET", "https://h/a:b@c", "Get \"https://h/a:b@c\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(requestErrorPrefix(c.method, c.url), c.prefix);
  }
}

}  // namespace
}  // namespace varlow
