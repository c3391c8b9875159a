#pragma once

#include <atomic>
#include <memory>
#include <string_view>

#include "base/deadline.hpp"

namespace varlow::platform {

// The last resort of a run whose token call has stopped answering: once armed and past its time,
// it writes a line prepared in advance to standard output and ends the process with status 0
// (as endProcessNow), so the caller gets its answer and the system releases the card. It never
// calls into the token and writes nothing but the line it was given.
//
// The run and the alarm share the one-line flag: whoever sets it first writes the line. An alarm
// that goes off after the run has claimed the line writes nothing and leaves the process alone.
//
// Arming costs nothing the run would notice: on Linux a timer of the system whose signal handler
// writes the line (only async-signal-safe calls), armed again only when its time changes; no
// thread is started. Elsewhere a thread of its own waits for the time.
class LateLine {
 public:
  virtual ~LateLine() = default;
  // From now until disarm(): if `at` passes, `line` is written and the process ends. `line` must
  // stay unchanged and alive until disarm() or the next arm().
  virtual void arm(Deadline::Clock::time_point at, std::string_view line) noexcept = 0;
  // The call is over: nothing is written any more until the next arm(). Cheap, no system call.
  virtual void disarm() noexcept = 0;
};

// The process's one late-line alarm, sharing `claimed` with the run's own line (the flag must
// outlive the alarm). Throws std::system_error when the system refuses a timer or a thread; one
// at a time per process. Made, armed and disarmed by the thread that makes the module calls: on
// Linux the timer's signal goes to that thread alone.
std::unique_ptr<LateLine> makeLateLine(std::atomic<bool>& claimed);

}  // namespace varlow::platform
