#include "bridge/watchdog.hpp"

#include <algorithm>
#include <system_error>

#include "bridge/run.hpp"
#include "platform/process.hpp"
#include "platform/stdio.hpp"

namespace varlow {
namespace {

// A decided outcome's line is encoded in advance only up to this size of body; a larger one is
// encoded straight to standard output if it must be, never held twice.
constexpr std::size_t kPreparedBodyBytes = 1 << 20;

// Standard output, written as the run's own line is; after a failed write the rest is dropped.
class StdoutLine : public ByteSink {
 public:
  void write(std::string_view bytes) override {
    if (!failed_) failed_ = !platform::writeStdout(bytes);
  }

 private:
  bool failed_ = false;
};

class StringSink : public ByteSink {
 public:
  explicit StringSink(std::string& text) : text_(text) {}
  void write(std::string_view bytes) override { text_.append(bytes); }

 private:
  std::string& text_;
};

}  // namespace

std::string responseLine(const Response& response) {
  std::string line;
  StringSink sink(line);
  emitResponse(response, sink);
  return line;
}

void Watchdog::expect(const Response& failure, const Deadline& limit,
                      const std::optional<Response>& signingFailure) {
  line_ = responseLine(failure);
  signing_line_.reset();
  if (signingFailure) signing_line_ = responseLine(*signingFailure);
  limit_ = limit;
}

void Watchdog::expectDecided(const Response& decided, const Deadline& limit) {
  const std::optional<Deadline::Clock::time_point> at = limit.when();
  if (!at || claimed_ == nullptr || decided.Body.size() <= kPreparedBodyBytes) {
    expect(decided, limit);
    return;
  }
  // From here the thread watches the whole clean-up; no call arms the alarm any more.
  alarm_.disarm();
  line_.clear();
  signing_line_.reset();
  limit_ = Deadline();
  try {
    decided_writer_ =
        std::thread([this, &decided, when = *at] { writeDecidedAtLimit(decided, when); });
  } catch (const std::system_error&) {
    // No thread to be had: the copy of the line it would have spared, rather than no watch.
    expect(decided, limit);
  }
}

void Watchdog::writeDecidedAtLimit(const Response& decided, Deadline::Clock::time_point at) {
  {
    std::unique_lock lock(mutex_);
    if (settling_.wait_until(lock, at, [&] { return settled_; })) return;
  }
  // The run has claimed the line: it prints its own and ends by itself.
  if (claimed_->exchange(true)) return;
  StdoutLine out;
  emitResponse(decided, out);
  platform::endProcessNow();
}

void Watchdog::settle() {
  if (!decided_writer_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    settled_ = true;
  }
  settling_.notify_all();
  decided_writer_.join();
}

Watchdog::~Watchdog() { settle(); }

void Watchdog::started(const Deadline& callLimit) noexcept { signature_limit_ = callLimit; }

void Watchdog::finished() noexcept { signature_limit_.reset(); }

void Watchdog::callStarted() noexcept {
  std::optional<Deadline::Clock::time_point> at = limit_.when();
  const std::string* line = &line_;
  if (signature_limit_) {
    if (signing_line_) line = &*signing_line_;
    if (auto own = signature_limit_->when()) at = at ? std::max(*at, *own) : *own;
  }
  // A step without a limit has nothing to watch for.
  if (at) alarm_.arm(*at, *line);
}

void Watchdog::callFinished() noexcept { alarm_.disarm(); }

}  // namespace varlow
