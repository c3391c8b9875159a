#include "base/trace.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varlow::trace {
namespace {

class Lines : public Sink {
 public:
  void write(std::chrono::nanoseconds since, std::string_view name,
             std::string_view text) noexcept override {
    lines.push_back(line(since, name, text));
  }
  std::vector<std::string> lines;
};

TEST(Trace, AnEventIsOneLineWhateverItsText) {
  struct Case {
    std::string_view text;
    std::string expected;
  };
  const Case cases[] = {
      {"ok", "1.500000 verify ok\n"},
      {"a\nb\r\tc", "1.500000 verify a\\x0ab\\x0d\\x09c\n"},
      {std::string_view("\x7f\0z", 3), "1.500000 verify \\x7f\\x00z\n"},
      {"S\xc3\xa3o", "1.500000 verify S\xc3\xa3o\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(line(std::chrono::milliseconds(1500), name::kVerify, c.text), c.expected);
  }
}

TEST(Trace, EventsReachOnlyAnInstalledSink) {
  Lines sink;
  bool built = false;
  eventWith(name::kStep, [&] {
    built = true;
    return std::string("lost");
  });
  EXPECT_FALSE(built);
  {
    Installed installed(sink);
    Step step(name::kStep, "prove_key");
    step.succeeded();
  }
  {
    Installed installed(sink);
    Step step(name::kStep, "request");
  }
  event(name::kStep, "after");
  ASSERT_EQ(sink.lines.size(), 4u);
  EXPECT_NE(sink.lines[0].find(" step prove_key begin\n"), std::string::npos);
  EXPECT_NE(sink.lines[1].find(" step prove_key end "), std::string::npos);
  EXPECT_TRUE(sink.lines[1].ends_with(" ms ok\n"));
  EXPECT_TRUE(sink.lines[3].ends_with(" ms failed\n"));
}

}  // namespace
}  // namespace varlow::trace
