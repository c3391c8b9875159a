#include "platform/late_line.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <chrono>
#include <thread>

namespace varlow::platform {
namespace {

using std::chrono::milliseconds;

// Standard output onto standard error, where a death test can see what the alarm wrote.
void outputToStderr() {
#ifdef _WIN32
  SetStdHandle(STD_OUTPUT_HANDLE, GetStdHandle(STD_ERROR_HANDLE));
#else
  dup2(STDERR_FILENO, STDOUT_FILENO);
#endif
}

Deadline::Clock::time_point in(milliseconds wait) { return Deadline::Clock::now() + wait; }

// A call past its time: the line, then status 0 at once (the sleep would end the test first
// otherwise). Also when the timer went off between two calls and the next call is armed for
// the same time, which is past by then.
TEST(LateLine, WritesTheLineAndEndsTheProcessOnceACallIsPastItsTime) {
  static constexpr char kLine[] = "{\"ok\":false,\"stage\":\"certificates\"}\n";
  EXPECT_EXIT(
      {
        outputToStderr();
        std::atomic<bool> claimed{false};
        auto alarm = makeLateLine(claimed);
        alarm->arm(in(milliseconds(30)), kLine);
        std::this_thread::sleep_for(milliseconds(10000));
      },
      ::testing::ExitedWithCode(0), "^\\{\"ok\":false,\"stage\":\"certificates\"\\}\n$");
  EXPECT_EXIT(
      {
        outputToStderr();
        std::atomic<bool> claimed{false};
        auto alarm = makeLateLine(claimed);
        const auto at = in(milliseconds(30));
        alarm->arm(at, "first\n");
        alarm->disarm();
        std::this_thread::sleep_for(milliseconds(100));
        alarm->arm(at, kLine);
        std::this_thread::sleep_for(milliseconds(10000));
      },
      ::testing::ExitedWithCode(0), "^\\{\"ok\":false,\"stage\":\"certificates\"\\}\n$");
}

// Nothing happens for a call that ended in time, nor when the run has claimed the line: it is
// printing its own answer and ends by itself.
TEST(LateLine, LeavesTheProcessAloneForACallInTimeOrALineAlreadyClaimed) {
  struct Case {
    const char* name;
    bool disarmed;
    bool claimed;
  };
  const Case cases[] = {{"disarmed in time", true, false}, {"line claimed", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> claimed{c.claimed};
    {
      auto alarm = makeLateLine(claimed);
      alarm->arm(in(milliseconds(20)), "late\n");
      if (c.disarmed) alarm->disarm();
      std::this_thread::sleep_for(milliseconds(150));
    }
    EXPECT_EQ(claimed.load(), c.claimed);
  }
}

}  // namespace
}  // namespace varlow::platform
