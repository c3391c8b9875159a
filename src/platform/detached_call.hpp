#pragma once

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "base/deadline.hpp"
#include "base/error.hpp"

namespace varlow::platform {

// Runs `work` and waits for its value until `deadline`, for a blocking system call that cannot
// be told about a deadline (the system resolver has only its own time limits).
//
// Without a limit the work runs on the caller's thread. Otherwise it runs on a detached thread
// and the caller waits on a condition variable, so it gets "context deadline exceeded" as soon
// as the deadline passes, however long the call goes on. The thread owns everything it touches:
// its copy of `work` (so capture by value) and a shared slot for the value. When the caller has
// given up, the value is released by the thread itself when it ends, and nothing of the caller's
// is touched any more; such a thread holds no lock of ours and can outlive the request, the
// printed line and even the run's end without delaying any of them. Only for work that ends by
// itself and has no effect the caller would need to undo.
template <class Work>
auto callWithin(const Deadline& deadline, Work work) -> Result<std::invoke_result_t<Work&>> {
  using Value = std::invoke_result_t<Work&>;
  if (auto left = deadline.check(); !left) return fail(left.error());
  if (!deadline.hasLimit()) return work();

  struct Slot {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<Value> value;
  };
  auto slot = std::make_shared<Slot>();
  try {
    std::thread([slot, work = std::move(work)]() mutable {
      // A value that cannot be made (an allocation failing) ends the process, as it would on
      // the caller's own thread: the work has no way to report it.
      Value value = work();
      std::lock_guard lock(slot->mutex);
      slot->value.emplace(std::move(value));
      slot->done.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return fail(std::string("cannot start a thread: ") + e.what());
  }

  std::unique_lock lock(slot->mutex);
  if (!slot->done.wait_until(lock, *deadline.when(), [&] { return slot->value.has_value(); })) {
    return fail(kDeadlineExceeded, ErrorCode::kDeadlineExceeded);
  }
  return std::move(*slot->value);
}

}  // namespace varlow::platform
