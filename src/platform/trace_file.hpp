#pragma once

#include <memory>
#include <string>

#include "base/trace.hpp"

namespace varlow::platform {

// The trace sink a run's setting names: "-" for standard error, else the file at `where` (a
// UTF-8 path), created when absent and appended to, each event written whole with one system
// call. On POSIX systems a file it creates is readable by its owner only. nullptr when the file
// cannot be opened: a trace is never a reason for a run to fail.
std::unique_ptr<trace::Sink> openTraceSink(const std::string& where);

// A sink that writes each event as one trace line (trace::line) through `append`; an event that
// cannot be made or written is dropped, never an error of the run.
class LineSink : public trace::Sink {
 public:
  void write(std::chrono::nanoseconds since, std::string_view name,
             std::string_view text) noexcept final;

 protected:
  virtual void append(std::string_view line) noexcept = 0;
};

// The file half of openTraceSink, one implementation per system: nullptr when `path` cannot be
// opened for appending.
std::unique_ptr<trace::Sink> openTraceFile(const std::string& path);

}  // namespace varlow::platform
