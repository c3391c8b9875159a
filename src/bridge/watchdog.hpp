#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/deadline.hpp"
#include "bridge/records.hpp"
#include "credential/token_signer.hpp"
#include "platform/late_line.hpp"
#include "tokenclient/module.hpp"

namespace varlow {

// Ends a run whose call into the token module has stopped answering. Deadlines are checked
// before each module call, never during one, and a module that never answers (a card pulled
// mid-operation, a stuck reader) would hold the caller for good. The watchdog is told of every
// module call, from loading the library to unloading it, and of every signature; each call has a
// limit:
//   - opening the module, the session, the login and the searches: the run deadline;
//   - a call made inside a signature: the later of the step's deadline and the signature's own
//     limit (kTokenSignTimeLimit from its start);
//   - the clean-up once the outcome is decided: a short grace from that moment.
// A call still running past its limit makes the alarm print the Response that step gives when it
// runs out of time (for the clean-up, the outcome already decided) and end the process with
// status 0, so the system releases the card. So the line comes no later than the later of the
// run deadline and a signature's start plus kTokenSignTimeLimit, whatever the module does, and
// within the grace of a decided outcome.
//
// It never calls into the token: closing the session or finalising the module from a second
// thread while a call is in progress is what a module is least prepared for. The lines are
// encoded when a step begins, never when the alarm goes off; a failure's line holds no PIN, body
// or header value. A decided outcome with a large body is the one exception: a copy of its line
// would take as much memory again as the answer, so a thread of the watchdog's encodes it from
// the Response itself if the clean-up outlives its grace, and the run leaves that Response as it
// is until settle(). All its methods are called from the thread that makes the module calls.
class Watchdog : public SignWatch, public ModuleCallWatch {
 public:
  // `alarm` must outlive the watchdog; `claimed` is the one-line flag the alarm shares, needed
  // only by expectDecided.
  explicit Watchdog(platform::LateLine& alarm, std::atomic<bool>* claimed = nullptr)
      : alarm_(alarm), claimed_(claimed) {}
  ~Watchdog() override;  // settles
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // From now on, a module call that outlives `limit` ends the run with `failure`; one made inside
  // a signature that outlives both `limit` and the signature's own limit ends it with
  // `signingFailure` (with `failure` when not given). Never during a module call.
  void expect(const Response& failure, const Deadline& limit,
              const std::optional<Response>& signingFailure = std::nullopt);

  // The outcome is decided and only the clean-up is left: past `limit`, `decided` is printed
  // and the process ends. A small Response is encoded now, as expect() does; a large one is
  // encoded by a thread of the watchdog's when the limit passes, so `decided` must stay alive and
  // unchanged until settle(). Module calls are not watched one by one any more after this.
  void expectDecided(const Response& decided, const Deadline& limit);
  // The clean-up is over: the thread of expectDecided, if any, stops. If it has already claimed
  // the line, this never returns, as the thread ends the process.
  void settle();

  // A signature starts and ends (SignWatch).
  void started(const Deadline& callLimit) noexcept override;
  void finished() noexcept override;

  // A module call starts and ends (ModuleCallWatch).
  void callStarted() noexcept override;
  void callFinished() noexcept override;

 private:
  void writeDecidedAtLimit(const Response& decided, Deadline::Clock::time_point at);

  platform::LateLine& alarm_;
  std::atomic<bool>* claimed_;
  std::string line_;                         // the encoded Response and its line feed
  std::optional<std::string> signing_line_;  // the same for a call inside a signature, if other
  Deadline limit_;
  std::optional<Deadline> signature_limit_;  // set while a signature is in progress
  // The large decided outcome's writer, from expectDecided to settle().
  std::mutex mutex_;
  std::condition_variable settling_;
  bool settled_ = false;
  std::thread decided_writer_;
};

// The Response's line as the run prints it: the JSON and a line feed.
std::string responseLine(const Response& response);

}  // namespace varlow
