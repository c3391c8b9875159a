#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "base/deadline.hpp"
#include "bridge/records.hpp"
#include "credential/token_signer.hpp"

namespace varlow {

// Ends a run whose token call has stopped answering. Token limits are checked before each
// call, never during one, and a token that never answers (a card pulled mid-operation, a stuck
// reader) would hold the caller for good. While a token signature is in progress, a thread of
// the watchdog waits until the later of the step's deadline and the call's own limit; if the
// call is still running then, it prints the Response the run would give for that step running
// out of time and ends the process with status 0, so the system releases the card.
//
// It never calls into the token: closing the session or finalising the module from a second
// thread while a call is in progress is what a module is least prepared for. It prints only
// the prepared Response, which holds no PIN, body or header value.
class Watchdog : public SignWatch {
 public:
  // Prints the one Response line; true when this call printed it, false when the line had
  // already been claimed by the run.
  using Print = std::function<bool(const Response&)>;
  // What ends the process once the line is out; platform::endProcessNow in the bridge.
  using End = std::function<void()>;

  // Starts the watching thread; throws std::system_error when it cannot.
  Watchdog(Print print, End end);
  ~Watchdog() override;  // stops the thread and waits for it
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // From now on, a token call that outlives both `step_deadline` and its own limit ends the run
  // with `failure`.
  void expect(Response failure, const Deadline& step_deadline);

  void started(const Deadline& call_limit) noexcept override;
  void finished() noexcept override;

 private:
  void watch();

  Print print_;
  End end_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  Response failure_;
  Deadline step_deadline_;
  std::optional<Deadline::Clock::time_point> fire_at_;  // set while a call is in progress
  std::thread thread_;  // last, so it starts after everything it reads
};

}  // namespace varlow
