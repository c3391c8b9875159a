#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "platform/stdio.hpp"

namespace varlow::platform {
namespace {

// Status 0 while another thread is still busy, and nothing of the normal way out runs: an atexit
// handler or a static destructor could wait for the token call that never returned.
TEST(EndProcessNow, EndsWithStatusZeroSkippingTheNormalWayOut) {
  EXPECT_EXIT(
      {
        std::atexit([] { writeStderr("atexit handler ran"); });
        static struct Static {
          ~Static() { writeStderr("static destructor ran"); }
        } on_the_way_out;
        std::thread([] {
          for (;;) std::this_thread::yield();
        }).detach();
        endProcessNow();
      },
      ::testing::ExitedWithCode(0), "^$");
}

}  // namespace
}  // namespace varlow::platform
