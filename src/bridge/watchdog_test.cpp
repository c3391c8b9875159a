#include "bridge/watchdog.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace varlow {
namespace {

using std::chrono::seconds;
using Clock = Deadline::Clock;

// The alarm as the watchdog sets it: what it armed, at what time, and each disarm.
class RecordingAlarm : public platform::LateLine {
 public:
  void arm(Clock::time_point at, std::string_view line) noexcept override {
    events.push_back("arm " + std::string(line));
    armedAt = at;
  }
  void disarm() noexcept override { events.push_back("disarm"); }

  std::vector<std::string> events;
  std::optional<Clock::time_point> armedAt;
};

// Whole seconds from `base`, rounded: the deadlines are made a few microseconds apart.
long secondsAfter(Clock::time_point base, Clock::time_point at) {
  return std::chrono::round<seconds>(at - base).count();
}

TEST(Watchdog, ArmsEachModuleCallWithItsStepsLimitAndLine) {
  const Response search = failureResponse(stage::kPrivateKey, "busca: late");
  const Response signing = failureResponse(stage::kPrivateKey, "assinatura: late");
  const std::string search_line =
      "arm {\"ok\":false,\"stage\":\"private_key\",\"error\":\"busca: late\"}\n";
  const std::string signing_line =
      "arm {\"ok\":false,\"stage\":\"private_key\",\"error\":\"assinatura: late\"}\n";
  struct Case {
    std::string name;
    std::optional<seconds> stepLimit;       // none: a step without a limit
    std::optional<seconds> signatureLimit;  // set: the call is made inside a signature
    bool signingFailureGiven;
    std::vector<std::string> events;
    std::optional<long> armedAfter;  // seconds from the start
  };
  const std::vector<Case> cases = {
      {"a call outside a signature: the step's limit",
       seconds(45),
       std::nullopt,
       true,
       {search_line, "disarm"},
       45},
      {"inside a signature whose own limit is later",
       seconds(10),
       seconds(25),
       true,
       {signing_line, "disarm"},
       25},
      {"inside a signature, the step's limit later",
       seconds(45),
       seconds(25),
       true,
       {signing_line, "disarm"},
       45},
      {"inside a signature, no line of its own",
       seconds(45),
       seconds(25),
       false,
       {search_line, "disarm"},
       45},
      {"a step without a limit, outside a signature",
       std::nullopt,
       std::nullopt,
       true,
       {"disarm"},
       std::nullopt},
      {"a step without a limit, inside a signature",
       std::nullopt,
       seconds(25),
       true,
       {signing_line, "disarm"},
       25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingAlarm alarm;
    Watchdog watchdog(alarm);
    const Clock::time_point start = Clock::now();
    watchdog.expect(search, c.stepLimit ? Deadline::after(*c.stepLimit) : Deadline(),
                    c.signingFailureGiven ? std::optional<Response>(signing) : std::nullopt);
    if (c.signatureLimit) watchdog.started(Deadline::after(*c.signatureLimit));
    watchdog.callStarted();
    watchdog.callFinished();
    EXPECT_EQ(alarm.events, c.events);
    if (c.armedAfter) {
      ASSERT_TRUE(alarm.armedAt);
      EXPECT_EQ(secondsAfter(start, *alarm.armedAt), *c.armedAfter);
    } else {
      EXPECT_FALSE(alarm.armedAt);
    }
  }
}

// After a signature has ended, the next call is back under the step's own limit and line; a new
// expectation replaces both.
TEST(Watchdog, ASignatureOnlyExtendsTheCallsMadeInsideIt) {
  RecordingAlarm alarm;
  Watchdog watchdog(alarm);
  const Clock::time_point start = Clock::now();
  watchdog.expect(failureResponse(stage::kTlsProbe, "request late"), Deadline::after(seconds(10)),
                  failureResponse(stage::kTlsProbe, "signature late"));
  watchdog.started(Deadline::after(seconds(25)));
  watchdog.callStarted();
  watchdog.callFinished();
  watchdog.finished();
  ASSERT_TRUE(alarm.armedAt);
  EXPECT_EQ(secondsAfter(start, *alarm.armedAt), 25);
  watchdog.callStarted();
  watchdog.callFinished();
  EXPECT_EQ(secondsAfter(start, *alarm.armedAt), 10);
  Response decided;
  decided.OK = true;
  decided.StatusCode = 200;
  watchdog.expect(decided, Deadline::after(seconds(5)));
  watchdog.callStarted();
  watchdog.callFinished();
  EXPECT_EQ(secondsAfter(start, *alarm.armedAt), 5);
  const std::vector<std::string> expected = {
      "arm {\"ok\":false,\"stage\":\"tls_probe\",\"error\":\"signature late\"}\n",
      "disarm",
      "arm {\"ok\":false,\"stage\":\"tls_probe\",\"error\":\"request late\"}\n",
      "disarm",
      "arm {\"ok\":true,\"status_code\":200}\n",
      "disarm",
  };
  EXPECT_EQ(alarm.events, expected);
}

}  // namespace
}  // namespace varlow
