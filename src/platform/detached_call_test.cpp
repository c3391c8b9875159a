#include "platform/detached_call.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

namespace varlow::platform {
namespace {

using namespace std::chrono_literals;

// A value that tells, through a promise, on which thread it was released.
struct Tracked {
  std::shared_ptr<std::promise<std::thread::id>> released;
  Tracked(Tracked&& other) noexcept = default;
  explicit Tracked(std::shared_ptr<std::promise<std::thread::id>> p) : released(std::move(p)) {}
  ~Tracked() {
    if (released) released->set_value(std::this_thread::get_id());
  }
};

TEST(CallWithin, WithoutALimitTheWorkRunsOnTheCallersThread) {
  auto id = callWithin(Deadline::none(), [] { return std::this_thread::get_id(); });
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(*id, std::this_thread::get_id());
}

TEST(CallWithin, AValueInTimeIsHandedOver) {
  auto value = callWithin(Deadline::after(30s), [] { return std::string("answered"); });
  ASSERT_TRUE(value.has_value()) << value.error().text;
  EXPECT_EQ(*value, "answered");
}

TEST(CallWithin, AnExpiredDeadlineStartsNothing) {
  bool ran = false;
  auto value = callWithin(Deadline::after(-1s), [&ran] { return ran = true; });
  ASSERT_FALSE(value.has_value());
  EXPECT_EQ(value.error().text, kDeadlineExceeded);
  EXPECT_FALSE(ran);
}

// The work cannot end before the test lets it, so a return proves the caller did not wait for
// it; the value made afterwards is released by the work's own thread, not leaked.
TEST(CallWithin, TheCallerWalksAwayAtTheDeadlineAndTheThreadCleansUp) {
  std::promise<void> go;
  std::shared_future<void> allowed = go.get_future().share();
  auto released = std::make_shared<std::promise<std::thread::id>>();
  std::future<std::thread::id> released_on = released->get_future();

  auto value = callWithin(Deadline::after(50ms), [allowed, released] {
    allowed.wait();
    return Tracked(released);
  });
  ASSERT_FALSE(value.has_value());
  EXPECT_EQ(value.error().text, kDeadlineExceeded);

  go.set_value();
  ASSERT_EQ(released_on.wait_for(30s), std::future_status::ready);
  EXPECT_NE(released_on.get(), std::this_thread::get_id());
}

}  // namespace
}  // namespace varlow::platform
