#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/trace.hpp"

namespace varlow::platform {

// The trace sink a run's setting names: "-" for standard error, else the file at `where` (a
// UTF-8 path), created when absent and appended to. On POSIX systems a file it creates is
// readable by its owner only. nullptr for an empty setting. A trace can never hold or change a
// run (TraceWriter): a target that cannot be opened or written to loses events, nothing else.
std::unique_ptr<trace::Sink> openTraceSink(const std::string& where);

// Where a trace's lines end up: a file or standard error. Calls may block for as long as the
// system makes them (a pipe nobody reads, a slow disk); only the trace's own thread makes them.
class TraceTarget {
 public:
  virtual ~TraceTarget() = default;
  // Every byte of `bytes`, or false once the target is gone for good.
  virtual bool write(std::string_view bytes) noexcept = 0;
};

// The file half of openTraceSink, one implementation per system: the regular file at `path`
// opened for appending, created when absent; nullptr when it cannot be opened, or when `path`
// names anything but a regular file (a FIFO, a device, a folder). Opening never waits for a
// reader, a device or a lock.
std::unique_ptr<TraceTarget> openTraceFile(const std::string& path);

// A sink that never holds the thread that makes an event. Each event becomes one trace line
// (trace::line) in a bounded queue that a thread of its own writes out to the target, which it
// opens itself, so neither a slow open nor a blocked write reaches the run. An event that finds
// the queue full is dropped and counted; once `cap` bytes were queued in all, one "trace cut"
// line is written and every later event dropped. Its destructor queues the last line, "trace
// end" with the number of events dropped, and waits for the writer only while it makes progress:
// a writer stuck for `patience` is left behind with everything it owns.
class TraceWriter : public trace::Sink {
 public:
  struct Limits {
    std::size_t cap = 4 << 20;
    std::size_t queue = 1 << 20;
    std::chrono::milliseconds patience{100};
  };
  // Called once, on the writer's thread; nullptr: the events go nowhere.
  using Opener = std::function<std::unique_ptr<TraceTarget>()>;
  TraceWriter(Opener open, Limits limits);
  ~TraceWriter() override;
  TraceWriter(const TraceWriter&) = delete;
  TraceWriter& operator=(const TraceWriter&) = delete;

  void write(std::chrono::nanoseconds since, trace::Name name, trace::Outcome outcome,
             std::string_view text) noexcept override;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

}  // namespace varlow::platform
