#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <system_error>

#include "platform/late_line.hpp"

namespace varlow::platform {
namespace {

// What the signal handler reads. Set by the run's thread before the timer can fire; lock-free
// atomics are async-signal-safe.
std::atomic<bool>* g_claimed = nullptr;
std::atomic<const char*> g_line{nullptr};  // null while no call is in progress
std::atomic<std::size_t> g_size{0};
std::atomic<bool> g_went_off{false};  // the timer fired while no call was in progress
static_assert(std::atomic<const char*>::is_always_lock_free);
static_assert(std::atomic<std::size_t>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

void onTimer(int) {
  const int saved_errno = errno;
  // The line before its size: arm() stores them the other way round.
  const char* line = g_line.load();
  std::size_t size = g_size.load();
  if (line == nullptr) {
    // Between calls: the next call arms the timer again, as it must be past its time by now.
    g_went_off.store(true);
    errno = saved_errno;
    return;
  }
  // The run has claimed the line: it is printing its own and ends by itself.
  if (g_claimed->exchange(true)) {
    errno = saved_errno;
    return;
  }
  while (size > 0) {
    const ssize_t n = write(STDOUT_FILENO, line, size);
    if (n > 0) {
      line += n;
      size -= static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  // _exit, not exit: the normal way out runs the module's own handlers, which may wait for the
  // very call that never returns.
  _exit(0);
}

class TimerLateLine : public LateLine {
 public:
  explicit TimerLateLine(std::atomic<bool>& claimed) {
    if (g_claimed != nullptr) {
      throw std::system_error(std::make_error_code(std::errc::device_or_resource_busy),
                              "a late-line alarm is already in place");
    }
    struct sigaction action {};
    action.sa_handler = onTimer;
    sigemptyset(&action.sa_mask);
    // A module's interrupted system call goes on as if nothing had happened when the handler
    // returns (the line already claimed).
    action.sa_flags = SA_RESTART;
    if (sigaction(SIGALRM, &action, &previous_) != 0) {
      throw std::system_error(errno, std::generic_category(), "sigaction");
    }
    sigevent event{};
    // To this thread, the one that makes the module calls: a process-wide signal may land on
    // another thread (the trace's writer, a module's own), whose handler would then write a line
    // the run's thread is free to release meanwhile.
    event.sigev_notify = SIGEV_THREAD_ID;
    event._sigev_un._tid = gettid();
    event.sigev_signo = SIGALRM;
    // The steady clock of Deadline is CLOCK_MONOTONIC.
    if (timer_create(CLOCK_MONOTONIC, &event, &timer_) != 0) {
      const int error = errno;
      sigaction(SIGALRM, &previous_, nullptr);
      throw std::system_error(error, std::generic_category(), "timer_create");
    }
    g_went_off.store(false);
    g_claimed = &claimed;
  }

  ~TimerLateLine() override {
    timer_delete(timer_);
    g_line.store(nullptr);
    sigaction(SIGALRM, &previous_, nullptr);
    g_claimed = nullptr;
  }

  TimerLateLine(const TimerLateLine&) = delete;
  TimerLateLine& operator=(const TimerLateLine&) = delete;

  void arm(Deadline::Clock::time_point at, std::string_view line) noexcept override {
    // The line first: a timer that fires from here on finds the call it is meant for.
    g_size.store(line.size());
    g_line.store(line.data());
    // The same time as the timer already holds needs no system call, unless it went off between
    // calls and so holds nothing any more.
    if (set_at_ == at && !g_went_off.exchange(false)) return;
    const auto since_epoch = at.time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
    itimerspec when{};
    when.it_value.tv_sec = static_cast<time_t>(seconds.count());
    when.it_value.tv_nsec = static_cast<long>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds).count());
    // An absolute time of zero would disarm the timer: the smallest one past it fires at once.
    if (when.it_value.tv_sec <= 0 && when.it_value.tv_nsec <= 0) when.it_value.tv_nsec = 1;
    timer_settime(timer_, TIMER_ABSTIME, &when, nullptr);
    set_at_ = at;
  }

  void disarm() noexcept override { g_line.store(nullptr); }

 private:
  timer_t timer_{};
  struct sigaction previous_ {};
  std::optional<Deadline::Clock::time_point> set_at_;
};

}  // namespace

std::unique_ptr<LateLine> makeLateLine(std::atomic<bool>& claimed) {
  return std::make_unique<TimerLateLine>(claimed);
}

}  // namespace varlow::platform
