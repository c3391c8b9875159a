#include "bridge/watchdog.hpp"

#include <algorithm>

#include "bridge/run.hpp"

namespace varlow {
namespace {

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
  signing_line_ = signingFailure ? responseLine(*signingFailure) : line_;
  limit_ = limit;
}

void Watchdog::started(const Deadline& callLimit) noexcept { signature_limit_ = callLimit; }

void Watchdog::finished() noexcept { signature_limit_.reset(); }

void Watchdog::callStarted() noexcept {
  std::optional<Deadline::Clock::time_point> at = limit_.when();
  const std::string* line = &line_;
  if (signature_limit_) {
    line = &signing_line_;
    if (auto own = signature_limit_->when()) at = at ? std::max(*at, *own) : *own;
  }
  // A step without a limit has nothing to watch for.
  if (at) alarm_.arm(*at, *line);
}

void Watchdog::callFinished() noexcept { alarm_.disarm(); }

}  // namespace varlow
