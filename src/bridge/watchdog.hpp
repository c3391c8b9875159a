#pragma once

#include <optional>
#include <string>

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
// encoded when a step begins, never when the alarm goes off; they hold no PIN, body or header
// value. All its methods are called from the thread that makes the module calls.
class Watchdog : public SignWatch, public ModuleCallWatch {
 public:
  // `alarm` must outlive the watchdog.
  explicit Watchdog(platform::LateLine& alarm) : alarm_(alarm) {}
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // From now on, a module call that outlives `limit` ends the run with `failure`; one made inside
  // a signature that outlives both `limit` and the signature's own limit ends it with
  // `signingFailure` (with `failure` when not given). Never during a module call.
  void expect(const Response& failure, const Deadline& limit,
              const std::optional<Response>& signingFailure = std::nullopt);

  // A signature starts and ends (SignWatch).
  void started(const Deadline& callLimit) noexcept override;
  void finished() noexcept override;

  // A module call starts and ends (ModuleCallWatch).
  void callStarted() noexcept override;
  void callFinished() noexcept override;

 private:
  platform::LateLine& alarm_;
  std::string line_;          // the encoded Response and its line feed
  std::string signing_line_;  // the same for a call inside a signature
  Deadline limit_;
  std::optional<Deadline> signature_limit_;  // set while a signature is in progress
};

// The Response's line as the run prints it: the JSON and a line feed.
std::string responseLine(const Response& response);

}  // namespace varlow
