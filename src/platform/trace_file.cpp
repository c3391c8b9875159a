#include "platform/trace_file.hpp"

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/stdio.hpp"

namespace varlow::platform {
namespace {

class StderrTarget : public TraceTarget {
 public:
  bool write(std::string_view bytes) noexcept override { return writeStderr(bytes); }
};

// Room kept below the cap for the "cut" and "end" lines.
constexpr std::size_t kClosingRoom = 256;

}  // namespace

struct TraceWriter::Shared {
  Shared(Opener opener, Limits chosen) : open(std::move(opener)), limits(chosen) {}

  Opener open;
  const Limits limits;

  std::mutex mutex;
  std::condition_variable work;      // the writer waits here for lines or the end
  std::condition_variable progress;  // the destructor waits here for the writer
  std::string pending;
  std::size_t queued = 0;  // bytes accepted over the run
  std::uint64_t dropped = 0;
  std::uint64_t written_batches = 0;
  bool cut = false;
  bool closing = false;
  bool finished = false;
  // The trace's start on the steady clock, as the events' own times place it.
  std::chrono::steady_clock::time_point origin = std::chrono::steady_clock::now();

  std::chrono::nanoseconds since() const { return std::chrono::steady_clock::now() - origin; }

  // The writer's thread: opens the target, then writes whatever is queued until the end.
  static void run(std::shared_ptr<Shared> self) noexcept {
    std::unique_ptr<TraceTarget> target;
    try {
      target = self->open();
      self->open = nullptr;
    } catch (...) {
    }
    std::string batch;
    std::unique_lock lock(self->mutex);
    for (;;) {
      self->work.wait(lock, [&] { return !self->pending.empty() || self->closing; });
      if (self->pending.empty()) break;
      batch.clear();
      batch.swap(self->pending);
      lock.unlock();
      // A target that fails once is gone: the rest is not tried.
      if (target && !target->write(batch)) target.reset();
      lock.lock();
      ++self->written_batches;
      self->progress.notify_all();
    }
    self->finished = true;
    self->progress.notify_all();
    lock.unlock();
    target.reset();
  }
};

TraceWriter::TraceWriter(Opener open, Limits limits)
    : shared_(std::make_shared<Shared>(std::move(open), limits)), thread_(&Shared::run, shared_) {}

void TraceWriter::write(std::chrono::nanoseconds since, trace::Name name, trace::Outcome outcome,
                        std::string_view text) noexcept {
  Shared& s = *shared_;
  std::lock_guard lock(s.mutex);
  try {
    s.origin = std::chrono::steady_clock::now() - since;
    if (s.cut) {
      ++s.dropped;
      return;
    }
    std::string one = trace::line(since, name, outcome, text);
    if (s.queued + one.size() + kClosingRoom > s.limits.cap) {
      s.cut = true;
      ++s.dropped;
      one = trace::line(since, trace::name::kTrace, trace::Outcome::kCut,
                        "the trace reached " + std::to_string(s.queued) + " bytes, its limit " +
                            "is " + std::to_string(s.limits.cap) + "; later events are left out");
    } else if (s.pending.size() + one.size() > s.limits.queue) {
      ++s.dropped;
      return;
    }
    s.pending += one;
    s.queued += one.size();
    s.work.notify_one();
  } catch (...) {
    ++s.dropped;
  }
}

TraceWriter::~TraceWriter() {
  Shared& s = *shared_;
  std::unique_lock lock(s.mutex);
  try {
    s.pending += trace::line(s.since(), trace::name::kTrace, trace::Outcome::kEnd,
                             std::to_string(s.dropped) + " event(s) dropped");
  } catch (...) {
  }
  s.closing = true;
  s.work.notify_one();
  // Waits while the writer gets on; a writer held by its target is left to the system.
  while (!s.finished) {
    const std::uint64_t seen = s.written_batches;
    if (!s.progress.wait_for(lock, s.limits.patience,
                             [&] { return s.finished || s.written_batches != seen; })) {
      break;
    }
  }
  const bool finished = s.finished;
  lock.unlock();
  if (finished) {
    thread_.join();
  } else {
    thread_.detach();
  }
}

std::unique_ptr<trace::Sink> openTraceSink(const std::string& where) {
  if (where.empty()) return nullptr;
  TraceWriter::Opener open = [where]() -> std::unique_ptr<TraceTarget> {
    if (where == "-") return std::make_unique<StderrTarget>();
    return openTraceFile(where);
  };
  return std::make_unique<TraceWriter>(std::move(open), TraceWriter::Limits{});
}

}  // namespace varlow::platform
