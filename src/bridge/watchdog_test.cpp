#include "bridge/watchdog.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace varlow {
namespace {

using std::chrono::milliseconds;
using Clock = Deadline::Clock;

// What the watchdog did: the Response it printed and when, and whether it ended the process.
struct Seen {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> printed;
  std::optional<Clock::time_point> printedAt;
  int ends = 0;

  // Waits up to `wait` for a print.
  bool waitForPrint(milliseconds wait) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, wait, [&] { return !printed.empty(); });
  }
};

TEST(Watchdog, AnswersOnlyForACallPastBothLimits) {
  struct Case {
    std::string name;
    milliseconds callLimit, stepDeadline;
    std::optional<milliseconds> callReturnsAfter;  // none: never while watched
    std::optional<milliseconds> printsNotBefore;   // none: prints nothing
  };
  const Case cases[] = {
      {"call limit later", milliseconds(100), milliseconds(20), std::nullopt, milliseconds(100)},
      {"step deadline later", milliseconds(20), milliseconds(150), std::nullopt, milliseconds(150)},
      {"call returns in time", milliseconds(300), milliseconds(20), milliseconds(10), std::nullopt},
      {"call returns past the step deadline, before its own limit", milliseconds(300),
       milliseconds(20), milliseconds(60), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Seen seen;
    std::optional<Clock::time_point> start;
    {
      Watchdog watchdog(
          [&](const Response& response) {
            std::lock_guard lock(seen.mutex);
            seen.printed.push_back(response.Stage + ": " + response.Error);
            seen.printedAt = Clock::now();
            seen.changed.notify_all();
            return true;
          },
          [&] {
            std::lock_guard lock(seen.mutex);
            ++seen.ends;
          });
      start = Clock::now();
      watchdog.expect(failureResponse(stage::kTlsProbe, "Get \"https://h/\": late"),
                      Deadline::after(c.stepDeadline));
      watchdog.started(Deadline::after(c.callLimit));
      if (c.callReturnsAfter) {
        std::this_thread::sleep_for(*c.callReturnsAfter);
        watchdog.finished();
      }
      // Long enough past both limits for a print that should not come to show.
      seen.waitForPrint(milliseconds(600));
    }
    std::lock_guard lock(seen.mutex);
    if (!c.printsNotBefore) {
      EXPECT_TRUE(seen.printed.empty());
      EXPECT_EQ(seen.ends, 0);
      continue;
    }
    EXPECT_EQ(seen.printed, std::vector<std::string>{"tls_probe: Get \"https://h/\": late"});
    ASSERT_TRUE(seen.printedAt);
    EXPECT_GE(*seen.printedAt - *start, *c.printsNotBefore);
    EXPECT_EQ(seen.ends, 1);
  }
}

// When the run's own line is already out, the watchdog neither prints a second one nor ends the
// process under it.
TEST(Watchdog, LeavesTheProcessAloneWhenTheLineIsTaken) {
  int prints = 0;
  int ends = 0;
  {
    Watchdog watchdog(
        [&](const Response&) {
          ++prints;
          return false;
        },
        [&] { ++ends; });
    watchdog.expect(failureResponse(stage::kPrivateKey, "late"), Deadline::after(milliseconds(0)));
    watchdog.started(Deadline::after(milliseconds(10)));
    std::this_thread::sleep_for(milliseconds(100));
  }
  EXPECT_EQ(prints, 1);
  EXPECT_EQ(ends, 0);
}

}  // namespace
}  // namespace varlow
