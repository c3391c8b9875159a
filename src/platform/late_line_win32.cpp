#include <condition_variable>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "platform/late_line.hpp"
#include "platform/process.hpp"
#include "platform/stdio.hpp"

namespace varlow::platform {
namespace {

// Windows has no signal to interrupt the stuck thread with: a thread of its own waits for the
// armed time. It holds the lock while it prints, so a call that returns meanwhile stops in
// disarm() and never reaches a line of its own.
class ThreadLateLine : public LateLine {
 public:
  explicit ThreadLateLine(std::atomic<bool>& claimed)
      : claimed_(claimed), thread_([this] { watch(); }) {}

  ~ThreadLateLine() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  ThreadLateLine(const ThreadLateLine&) = delete;
  ThreadLateLine& operator=(const ThreadLateLine&) = delete;

  void arm(Deadline::Clock::time_point at, std::string_view line) noexcept override {
    {
      std::lock_guard lock(mutex_);
      at_ = at;
      line_ = line;
    }
    changed_.notify_all();
  }

  void disarm() noexcept override {
    {
      std::lock_guard lock(mutex_);
      at_.reset();
    }
    changed_.notify_all();
  }

 private:
  void watch() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (stopping_) return;
      if (!at_) {
        changed_.wait(lock);
        continue;
      }
      const Deadline::Clock::time_point at = *at_;
      changed_.wait_until(lock, at, [&] { return stopping_ || at_ != at; });
      if (stopping_ || at_ != at || Deadline::Clock::now() < at) continue;
      // The run has claimed the line: it prints its own and ends by itself.
      if (claimed_.exchange(true)) return;
      (void)writeStdout(line_);
      endProcessNow();
    }
  }

  std::atomic<bool>& claimed_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::optional<Deadline::Clock::time_point> at_;  // set while a call is in progress
  std::string_view line_;
  std::thread thread_;  // last, so it starts after everything it reads
};

}  // namespace

std::unique_ptr<LateLine> makeLateLine(std::atomic<bool>& claimed) {
  return std::make_unique<ThreadLateLine>(claimed);
}

}  // namespace varlow::platform
