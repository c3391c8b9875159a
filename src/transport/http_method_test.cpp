#include "transport/http_method.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace varlow {
namespace {

// The names, exact and case-sensitive, and which of them carry a body; a method the bridge never
// sends but the HTTP client can (PUT, a WebDAV one) carries its body as POST does.
TEST(HttpMethod, NamesAndBodies) {
  struct Case {
    std::string_view name;
    std::optional<HttpMethod> method;
    bool sendsBody;
  };
  static constexpr Case kCases[] = {
      {"GET", HttpMethod::kGet, false},  {"HEAD", HttpMethod::kHead, false},
      {"POST", HttpMethod::kPost, true}, {"get", std::nullopt, true},
      {"Head", std::nullopt, true},      {"post", std::nullopt, true},
      {"PUT", std::nullopt, true},       {"PROPFIND", std::nullopt, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(methodNamed(c.name), c.method);
    EXPECT_EQ(sendsBody(c.name), c.sendsBody);
    if (c.method) {
      EXPECT_EQ(methodName(*c.method), c.name);
      EXPECT_EQ(sendsBody(*c.method), c.sendsBody);
    }
  }
}

}  // namespace
}  // namespace varlow
