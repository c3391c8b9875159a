#include "transport/http_headers.hpp"

#include <gtest/gtest.h>

namespace varlow {
namespace {

TEST(CanonicalHeaderKey, Cases) {
  struct Case {
    std::string_view key, canonical;
  };
  static constexpr Case kCases[] = {
      {"SOAPAction", "Soapaction"},
      {"x-request-id", "X-Request-Id"},
      {"CONTENT-TYPE", "Content-Type"},
      {"content-md5", "Content-Md5"},
      {"x--a", "X--A"},
      {"-x", "-X"},
      {"www-authenticate", "Www-Authenticate"},
      {"x-1a", "X-1a"},
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
      {"", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(canonicalHeaderKey(c.key), c.canonical);
  }
}

TEST(HttpHeaders, SetReplacesEveryValueOfTheKeyAddKeepsOrder) {
  HttpHeaders h;
  h.add("set-cookie", "a=1");
  h.add("Content-Type", "text/xml");
  h.add("SET-COOKIE", "b=2");
  EXPECT_EQ(h.values("Set-Cookie"), (std::vector<std::string_view>{"a=1", "b=2"}));
  EXPECT_EQ(h.get("set-cookie"), "a=1");

  h.set("Set-cookie", "c=3");
  EXPECT_EQ(h.values("set-cookie"), (std::vector<std::string_view>{"c=3"}));
  ASSERT_EQ(h.entries().size(), 2u);
  EXPECT_EQ(h.entries()[1].key, "Set-Cookie");

  h.remove("content-type");
  EXPECT_FALSE(h.get("Content-Type"));
  EXPECT_EQ(h.entries().size(), 1u);
}

}  // namespace
}  // namespace varlow
