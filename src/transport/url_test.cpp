#include "transport/url.hpp"

#include <gtest/gtest.h>

namespace varlow {
namespace {

TEST(ParseUrl, AcceptedComponents) {
  struct Case {
    std::string_view url, scheme, host, port, hostPort, target;
    bool ipv6 = false;
  };
  static constexpr Case kCases[] = {
      {"https://example.com/ws/nfe?wsdl#top", "https", "example.com", "", "example.com",
       "/ws/nfe?wsdl"},
      {"HTTPS://Example.COM", "https", "Example.COM", "", "Example.COM", "/"},
      {"hTtPs://example.com:443/x", "https", "example.com", "443", "example.com:443", "/x"},
      {"https://example.com:0443/", "https", "example.com", "0443", "example.com:0443", "/"},
      {"https://example.com:99999/", "https", "example.com", "99999", "example.com:99999", "/"},
      // A colon with nothing after it names no port.
      {"https://example.com:/x", "https", "example.com", "", "example.com", "/x"},
      {"https://:443/", "https", "", "443", ":443", "/"},
      {"https://example.com?", "https", "example.com", "", "example.com", "/?"},
      {"https://example.com/p?a?b#c?d", "https", "example.com", "", "example.com", "/p?a?b"},
      {"https://example.com/p#a?b", "https", "example.com", "", "example.com", "/p"},
      {"https://a!$&'()*+,;=-._~z/", "https", "a!$&'()*+,;=-._~z", "", "a!$&'()*+,;=-._~z", "/"},
      // Non-ASCII names, raw or escaped, stay bytes here; the HTTP client converts them.
      {"https://\xC3\xA9xample.com/", "https", "\xC3\xA9xample.com", "", "\xC3\xA9xample.com", "/"},
      {"https://%C3%A9xample.com/", "https", "\xC3\xA9xample.com", "", "\xC3\xA9xample.com", "/"},
      {"https://[::1]/", "https", "::1", "", "[::1]", "/", true},
      {"https://[::1]:/", "https", "::1", "", "[::1]", "/", true},
      {"https://[::1]:444/x", "https", "::1", "444", "[::1]:444", "/x", true},
      {"https://[2001:DB8:0:0:0:0:0:1]/", "https", "2001:DB8:0:0:0:0:0:1", "",
       "[2001:DB8:0:0:0:0:0:1]", "/", true},
      {"https://[1:2:3:4:5:6:7::]/", "https", "1:2:3:4:5:6:7::", "", "[1:2:3:4:5:6:7::]", "/",
       true},
      {"https://[::]/", "https", "::", "", "[::]", "/", true},
      {"https://[::ffff:10.0.0.1]/", "https", "::ffff:10.0.0.1", "", "[::ffff:10.0.0.1]", "/",
       true},
      {"https://[1:2:3:4:5:6:10.0.0.1]/", "https", "1:2:3:4:5:6:10.0.0.1", "",
       "[1:2:3:4:5:6:10.0.0.1]", "/", true},
      // The zone reaches the dialler but never the Host header.
      {"https://[fe80::1%25en0]:443/", "https", "fe80::1%en0", "443", "[fe80::1]:443", "/", true},
      {"https://[fe80::1%25Wi-Fi%202]/", "https", "fe80::1%Wi-Fi 2", "", "[fe80::1]", "/", true},
      // Rootless after the scheme: opaque, no host.
      {"https:example.com", "https", "", "", "", "/"},
      {"https:///path", "https", "", "", "", "/path"},
      {"a:b", "a", "", "", "", "/"},
      {"//example.com/x", "", "example.com", "", "example.com", "/x"},
      {"///x", "", "", "", "", "///x"},
      {"/a:b", "", "", "", "", "/a:b"},
      {"example.com/a:b", "", "", "", "", "/example.com/a:b"},
      {"", "", "", "", "", "/"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    auto url = parseUrl(c.url);
    ASSERT_TRUE(url) << url.error().text;
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->hostIsIpv6Literal, c.ipv6);
    EXPECT_EQ(url->hostPort(), c.hostPort);
    EXPECT_EQ(url->requestTarget(), c.target);
    EXPECT_FALSE(url->hasUserInfo);
  }
}

TEST(ParseUrl, PathQueryFragmentAndOpaque) {
  auto url = parseUrl("https://h/a%2Fb%20c?x=%zz&y=1#f%41");
  ASSERT_TRUE(url) << url.error().text;
  EXPECT_EQ(url->rawPath, "/a%2Fb%20c");
  EXPECT_EQ(url->path, "/a/b c");
  EXPECT_TRUE(url->hasQuery);
  EXPECT_EQ(url->rawQuery, "x=%zz&y=1");  // the query's escapes are not checked
  EXPECT_TRUE(url->hasFragment);
  EXPECT_EQ(url->fragment, "f%41");
  EXPECT_EQ(url->requestTarget(), "/a%2Fb%20c?x=%zz&y=1");

  url = parseUrl("https://h/p");
  ASSERT_TRUE(url);
  EXPECT_FALSE(url->hasQuery);
  EXPECT_FALSE(url->hasFragment);

  url = parseUrl("https:example.com/x?q");
  ASSERT_TRUE(url);
  EXPECT_FALSE(url->hasAuthority);
  EXPECT_EQ(url->opaque, "example.com/x");
  EXPECT_EQ(url->rawQuery, "q");
}

TEST(ParseUrl, RequestTargetEscapesWhatTheWireCannotCarry) {
  struct Case {
    std::string_view url, target;
  };
  static constexpr Case kCases[] = {
      {"https://h", "/"},
      {"https://h/a b/\xC3\xA9", "/a%20b/%C3%A9"},
      {"https://h/(a)[b]!$&'*+,;=:@~-._/%7e", "/(a)[b]!$&'*+,;=:@~-._/%7e"},
      {"https://h/\"<>\\^`{|}", "/%22%3C%3E%5C%5E%60%7B%7C%7D"},
      // Escapes already written are kept, so %2F is not turned into a separator.
      {"https://h/a%2fb c", "/a%2fb%20c"},
      {"https://h/p?q=1 2&n=\xC3\xA9&t=\"<>\"", "/p?q=1%202&n=%C3%A9&t=%22%3C%3E%22"},
      {"https://h/p?a=%zz&b={|}^/?:@", "/p?a=%zz&b={|}^/?:@"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    auto url = parseUrl(c.url);
    ASSERT_TRUE(url) << url.error().text;
    EXPECT_EQ(url->requestTarget(), c.target);
  }
}

TEST(ParseUrl, UserInformation) {
  struct Case {
    std::string_view url, user, host;
  };
  static constexpr Case kCases[] = {
      {"https://user:pa%40ss@example.com/", "user", "example.com"},
      {"https://us%65r@example.com/", "user", "example.com"},
      {"https://@example.com/", "", "example.com"},
      {"https://:@example.com/", "", "example.com"},
      // The last '@' ends the user information.
      {"https://a@b@example.com/", "a@b", "example.com"},
      {"https://user@/", "user", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    auto url = parseUrl(c.url);
    ASSERT_TRUE(url) << url.error().text;
    EXPECT_TRUE(url->hasUserInfo);
    EXPECT_EQ(url->user, c.user);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->hostPort(), c.host);
  }
}

TEST(ParseUrl, Refusals) {
  struct Case {
    std::string_view url, error;
  };
  static constexpr Case kCases[] = {
      {"https://exa\tmple.com/", "URL contains a control character"},
      {"https://example.com/\x7f", "URL contains a control character"},
      {"https://example.com/#\n", "URL contains a control character"},
      {std::string_view("https://h/\0", 11), "URL contains a control character"},
      {":foo", "URL is missing its scheme before ':'"},
      {"1a:b", "URL has a ':' in the first segment of its relative path"},
      {"a b:c/d", "URL has a ':' in the first segment of its relative path"},
      {"https://example.com/%zz", "URL has an invalid percent-escape in its path"},
      {"https://example.com/%4", "URL has an invalid percent-escape in its path"},
      {"https://example.com/a%", "URL has an invalid percent-escape in its path"},
      {"https://example.com/#%zz", "URL has an invalid percent-escape in its fragment"},
      {"https://us%zz@example.com/", "URL has invalid user information"},
      {"https://us:p%4@example.com/", "URL has invalid user information"},
      {"https://user name@example.com/", "URL has invalid user information"},
      {"https://\xC3\xA9@example.com/", "URL has invalid user information"},
      {"https://ex%zzample.com/", "URL has an invalid percent-escape in its host"},
      {"https://l%6Fcalhost/", "URL has an escaped ASCII character in its host"},
      {"https://a%25b/", "URL has an escaped ASCII character in its host"},
      {"https://exa mple.com/", "URL has a character its host cannot hold"},
      {"https://exa<mple.com/", "URL has a character its host cannot hold"},
      {"https://ex[a]mple.com/", "URL has a character its host cannot hold"},
      {"https://a:b:443/", "URL has a character its host cannot hold"},
      {"https://example.com:44a/", "URL has a port that is not a number"},
      {"https://example.com:-1/", "URL has a port that is not a number"},
      {"https://example.com: 443/", "URL has a port that is not a number"},
      {"https://[::1/", "URL has an IPv6 literal without its closing ']'"},
      {"https://[::1]x/", "URL has text after its IPv6 literal"},
      {"https://[::1]]/", "URL has text after its IPv6 literal"},
      {"https://[::1]:44x/", "URL has a port that is not a number"},
      {"https://[example.com]/", "URL has a malformed IPv6 literal"},
      {"https://[]/", "URL has a malformed IPv6 literal"},
      {"https://[1:2:3:4:5:6:7]/", "URL has a malformed IPv6 literal"},
      {"https://[1:2:3:4:5:6:7:8:9]/", "URL has a malformed IPv6 literal"},
      {"https://[1:2:3:4:5:6:7:8::]/", "URL has a malformed IPv6 literal"},
      {"https://[1::2::3]/", "URL has a malformed IPv6 literal"},
      {"https://[:::1]/", "URL has a malformed IPv6 literal"},
      {"https://[12345::]/", "URL has a malformed IPv6 literal"},
      {"https://[::1.2.3]/", "URL has a malformed IPv6 literal"},
      {"https://[::256.0.0.1]/", "URL has a malformed IPv6 literal"},
      {"https://[::01.0.0.1]/", "URL has a malformed IPv6 literal"},
      {"https://[::1.2.3.4:5]/", "URL has a malformed IPv6 literal"},
      {"https://[1.2.3.4]/", "URL has a malformed IPv6 literal"},
      {"https://[::1%en0]/", "URL has a malformed IPv6 literal"},
      {"https://[::1%25]/", "URL has an empty IPv6 zone"},
      {"https://[::1%25en%0A]/", "URL has an invalid percent-escape in its IPv6 zone"},
      {"https://[::1%25en%C3%A9]/", "URL has an invalid percent-escape in its IPv6 zone"},
      {"https://[::1%25en%]/", "URL has an invalid percent-escape in its IPv6 zone"},
      {"https://[::1%25e/n]/", "URL has an IPv6 literal without its closing ']'"},
      {"https://[::1%25e:n]/", "URL has a character its IPv6 zone cannot hold"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    auto url = parseUrl(c.url);
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().text, c.error);
  }
}

TEST(ParseUrl, PortOrDefault) {
  EXPECT_EQ(parseUrl("https://h/")->portOrDefault(), "443");
  EXPECT_EQ(parseUrl("https://h:/")->portOrDefault(), "443");
  EXPECT_EQ(parseUrl("https://h:8443/")->portOrDefault(), "8443");
}

}  // namespace
}  // namespace varlow
