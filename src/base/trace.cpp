#include "base/trace.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace varlow::trace {
namespace {

std::atomic<Sink*> current{nullptr};
std::chrono::steady_clock::time_point origin;
// One event at a time reaches the sink, whole.
std::mutex writing;

}  // namespace

Installed::Installed(Sink& sink) {
  std::lock_guard lock(writing);
  origin = std::chrono::steady_clock::now();
  previous_ = current.exchange(&sink);
}

Installed::~Installed() {
  std::lock_guard lock(writing);
  current.store(previous_);
}

bool enabled() { return current.load(std::memory_order_relaxed) != nullptr; }

void event(std::string_view name, std::string_view text) {
  if (!enabled()) return;
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(writing);
  if (Sink* sink = current.load()) sink->write(now - origin, name, text);
}

std::string milliseconds(std::chrono::nanoseconds duration) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f ms", static_cast<double>(duration.count()) / 1e6);
  return text;
}

std::string line(std::chrono::nanoseconds since, std::string_view name, std::string_view text) {
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%.6f ", static_cast<double>(since.count()) / 1e9);
  std::string out = stamp;
  out.append(name);
  out.push_back(' ');
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      out += escaped;
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\n');
  return out;
}

Step::Step(std::string_view name, std::string_view what)
    : name_(name),
      what_(enabled() ? what : std::string_view{}),
      started_(std::chrono::steady_clock::now()) {
  if (enabled()) event(name_, what_ + " begin");
}

Step::~Step() {
  if (!enabled()) return;
  event(name_, what_ + " end " + milliseconds(std::chrono::steady_clock::now() - started_) +
                   (ok_ ? " ok" : " failed"));
}

}  // namespace varlow::trace
