#include "bridge/watchdog.hpp"

#include <algorithm>
#include <utility>

namespace varlow {

Watchdog::Watchdog(Print print, End end)
    : print_(std::move(print)), end_(std::move(end)), thread_([this] { watch(); }) {}

Watchdog::~Watchdog() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void Watchdog::expect(Response failure, const Deadline& step_deadline) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(failure);
  step_deadline_ = step_deadline;
}

void Watchdog::started(const Deadline& call_limit) noexcept {
  {
    std::lock_guard lock(mutex_);
    std::optional<Deadline::Clock::time_point> at = call_limit.when();
    if (auto step = step_deadline_.when()) at = at ? std::max(*at, *step) : *step;
    fire_at_ = at;
  }
  changed_.notify_all();
}

void Watchdog::finished() noexcept {
  // Waits for the lock: once the watchdog has decided to answer, the run's thread stops here
  // and never reaches a line of its own.
  {
    std::lock_guard lock(mutex_);
    fire_at_.reset();
  }
  changed_.notify_all();
}

void Watchdog::watch() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stopping_) return;
    if (!fire_at_) {
      changed_.wait(lock);
      continue;
    }
    const Deadline::Clock::time_point at = *fire_at_;
    changed_.wait_until(lock, at, [&] { return stopping_ || fire_at_ != at; });
    if (stopping_ || fire_at_ != at || Deadline::Clock::now() < at) continue;
    // The call is still in progress past its limit. The lock stays held until the process
    // ends, so the call returning now changes nothing.
    if (print_(failure_)) end_();
    // The line was already out: the run is printing its own answer and ending by itself.
    return;
  }
}

}  // namespace varlow
